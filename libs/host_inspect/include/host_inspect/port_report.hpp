// Who holds one TCP port: its first listening record, the whole report of
// the port (records, holders, the publishing container, lingering sockets),
// and the sentences the front ends' reports of it are made of.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace host_inspect {

// The first listening record for `port` in scan order (the earliest listed
// socket), or nothing when the port is free. Fails only when the scan fails.
[[nodiscard]] Result<std::optional<ListeningPort>> lookup_port_owner(std::uint16_t port);

// The whole report of one port: its listening records, its holders (the
// owners and the descendants that inherited their sockets, as cheap to find
// as the owner alone), the container that publishes it and, when nothing
// listens, its lingering sockets and the range that reserves it. The
// container client is asked only when a holder is a port forwarder or
// nothing listens. Fails only when the scan fails. free_port looks for
// holders among every process.
[[nodiscard]] Result<PortReport> inspect_port(std::uint16_t port);

// "The container engine (docker) did not answer within 3 s, so a container
// may still publish port 8080": why a report knows no container for `port`.
std::string engine_silence_note(std::uint16_t port, std::chrono::milliseconds limit);

// What a lingering socket means for a new server on its port, one sentence.
std::string describe_lingering(const LingeringSocket& socket);

// "user postgres", or "uid 1234" where the name cannot be read; empty when
// neither is known.
std::string holder_user_label(const PortHolder& holder);

}  // namespace host_inspect
