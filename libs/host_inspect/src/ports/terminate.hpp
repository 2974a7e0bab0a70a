// The platform seam of termination: forcibly ending one process, through a
// handle on it rather than a bare PID where the system has one.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace host_inspect {

// Ends `pid` at once. A refusal is the error "Failed to terminate PID {}".
[[nodiscard]] Result<void> terminate_process(std::uint32_t pid);

enum class Ending {
  signalled,  // the end was asked for
  gone,       // the process had exited already (or its PID names another one now)
};

// Ends the process of `holder`, which must still be the one the scan saw
// (same start time, where known). PID 0 and PIDs the system cannot signal
// safely are refused with "Failed to terminate PID {}"; so is a refusal of
// the system, with its reason after a colon.
[[nodiscard]] Result<Ending> terminate_holder(const PortHolder& holder);

// Waits until every one of `holders` still running has ended, or `limit`
// passes: on the processes themselves (pidfds, process handles), so that the
// port can be looked at again the moment the last one is gone.
void wait_for_holders(const std::vector<PortHolder>& holders, std::chrono::milliseconds limit);

// Whether the process the scan saw as `holder` is still running.
bool holder_alive(const PortHolder& holder);

// Why a holder that was sent the end may keep running, when the system
// tells ("PID 1 of a PID namespace ignores the signal"); empty otherwise.
std::string why_holder_survives(const PortHolder& holder);

// This process and its ancestors, nearest first.
std::vector<std::uint32_t> own_process_and_ancestors_here();

}  // namespace host_inspect
