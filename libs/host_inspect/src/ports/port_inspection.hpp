// The report of one port with a choice of where its holders are looked for,
// and the pins on them: what inspect_port gives, and what free_port reads
// before it acts.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"
#include "processes/process_pin.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

namespace host_inspect {

// How long a port whose listening socket is between owners is looked at
// again before the report says that no process holds it.
inline constexpr std::chrono::milliseconds k_ownerless_time_limit{3000};

// A report and, when asked for, a pin per holder.
struct PortLook {
  PortReport report;
  std::vector<ProcessPin> pins;  // report.holders[i]'s pin; empty ones where none was had
};

// inspect_port, with the holders found among every process
// (`every_process`) or among the owners and their descendants, and with
// `keep_pins` the pins on them.
[[nodiscard]] Result<PortLook> look_at_port(std::uint16_t port, bool every_process, bool keep_pins);

}  // namespace host_inspect
