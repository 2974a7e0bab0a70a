#include "console_platform.hpp"

#include <unistd.h>

namespace host_inspect {

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace host_inspect
