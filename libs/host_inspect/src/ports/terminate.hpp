// The platform seam of termination: forcibly ending one process through the
// pin taken when it was proved a holder, rather than through a bare PID, and
// what the system says of a process's parent.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"
#include "processes/process_pin.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host_inspect {

// Ends `pid` at once. A refusal is the error "Failed to terminate PID {}".
[[nodiscard]] Result<void> terminate_process(std::uint32_t pid);

enum class Ending {
  signalled,  // the end was asked for
  gone,       // the process had exited already
};

// Ends the process of `holder` through `pin`, the pin taken when it was
// proved a holder (where none could be had, the PID, checked against the
// holder's start time first). PID 0 and PIDs the system cannot signal
// safely are refused with "Failed to terminate PID {}"; so is a refusal of
// the system, with its reason after a colon.
[[nodiscard]] Result<Ending> terminate_holder(const PortHolder& holder, const ProcessPin& pin);

// Waits until every pinned process has ended, or `limit` passes, so that the
// port can be looked at again the moment the last one is gone.
void wait_for_pinned(const std::vector<const ProcessPin*>& pins, std::chrono::milliseconds limit);

// Why a holder that was sent the end may keep running, when the system
// tells ("PID 1 of a PID namespace ignores the signal"); empty otherwise.
std::string why_holder_survives(const PortHolder& holder);

// This process and its ancestors, nearest first.
std::vector<std::uint32_t> own_process_and_ancestors_here();

// The parent of `pid` (its PID and image name), as far as it can be read.
std::optional<PortHolder> parent_process(std::uint32_t pid);

}  // namespace host_inspect
