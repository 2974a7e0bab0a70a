#include "terminate.hpp"
#include "windows_tools.hpp"

namespace host_inspect {

Result<void> terminate_process(std::uint32_t pid) { return terminate_with_taskkill(pid); }

}  // namespace host_inspect
