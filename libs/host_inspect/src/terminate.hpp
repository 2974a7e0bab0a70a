// The platform seam of termination: forcibly ending one process.
#pragma once

#include "host_inspect/error.hpp"

#include <cstdint>

namespace host_inspect {

// Ends `pid` at once. A refusal is the error "Failed to terminate PID {}".
[[nodiscard]] Result<void> terminate_process(std::uint32_t pid);

}  // namespace host_inspect
