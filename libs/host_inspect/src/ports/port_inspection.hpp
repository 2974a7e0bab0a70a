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

// What look_at_port looks at beside the sockets and their owners.
struct LookAt {
  bool every_process = false;  // holders among every process, not only the owners' descendants
  bool keep_pins = false;      // a pin on each holder
  bool ask_engine = true;      // the container behind the port (a client run)
};

// inspect_port, as `what` asks.
[[nodiscard]] Result<PortLook> look_at_port(std::uint16_t port, LookAt what);

}  // namespace host_inspect
