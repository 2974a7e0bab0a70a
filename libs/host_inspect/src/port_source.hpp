// The platform seam of the port scanner: where the listening sockets and their
// owners come from. Shared code above it sorts, merges and reports.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace host_inspect {

// Every listening TCP socket with its owner, in the order the system lists
// them, unsorted. With `only_port`, sockets on other ports may be left out
// (a lookup of one port need not name the owners of the rest).
[[nodiscard]] Result<std::vector<ListeningPort>> read_listening_sockets(
    std::optional<std::uint16_t> only_port);

}  // namespace host_inspect
