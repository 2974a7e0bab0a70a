// The platform seam of termination: forcibly ending one process.
#pragma once

#include "host_inspect/error.hpp"

#include <cstdint>

namespace host_inspect {

// Ends `pid` at once. A refusal is the error "Failed to terminate PID {}".
[[nodiscard]] Result<void> terminate_process(std::uint32_t pid);

// Termination as Windows has it: `taskkill /F /PID n`, its output discarded;
// a start failure is the system's message, a non-zero exit "Failed to
// terminate PID {}". Portable, so it is tested everywhere with a stand-in tool.
[[nodiscard]] Result<void> terminate_with_taskkill(std::uint32_t pid);

}  // namespace host_inspect
