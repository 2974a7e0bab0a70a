// The report of one port with a choice of where its holders are looked for:
// what inspect_port gives, and what free_port reads before it acts.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"

#include <cstdint>

namespace host_inspect {

// inspect_port, with the holders found among every process
// (`every_process`) or among the owners and their descendants.
[[nodiscard]] Result<PortReport> inspect_port_holders(std::uint16_t port, bool every_process);

}  // namespace host_inspect
