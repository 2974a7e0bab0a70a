#include "console_platform.hpp"
#include "host_inspect/console.hpp"

#include <unistd.h>

namespace host_inspect {

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

void prepare_console() {}

}  // namespace host_inspect
