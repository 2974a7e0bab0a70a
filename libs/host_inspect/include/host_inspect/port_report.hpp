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
#include <string_view>
#include <vector>

namespace host_inspect {

// The first listening record for `port` in scan order (the earliest listed
// socket), or nothing when the port is free. Fails only when the scan fails.
[[nodiscard]] Result<std::optional<ListeningPort>> lookup_port_owner(std::uint16_t port);

// The whole report of one port: its listening records, its holders (the
// owners and the descendants that inherited their sockets, as cheap to find
// as the owner alone; each proved to hold the socket while it was read), the
// container whose processes hold it or that publishes it and, when nothing
// listens, its lingering sockets (each with what a probe bind met) and the
// range that reserves it. A socket between owners is looked at again, for up
// to 3 s. The container client is asked only when a holder's cgroup names a
// container, a holder is named like a port forwarder, or nothing listens.
// Fails only when the scan fails. free_port looks for holders among every
// process.
[[nodiscard]] Result<PortReport> inspect_port(std::uint16_t port);

// "The container engine (docker) did not answer within 3 s, so a container
// may still publish port 8080": why a report knows no container for `port`.
std::string engine_silence_note(std::uint16_t port, std::chrono::milliseconds limit);

// "PID 4242 runs in container 3f2a1b4c5d6e (so its cgroup says), and the
// container engine (docker) did not answer within 30 s to name it": why a
// report of a port held inside a container names no container.
std::string engine_silence_inside_note(std::uint32_t pid, std::string_view container_id,
                                       std::chrono::milliseconds limit);

// What a lingering socket means for a new server on its port, one sentence.
std::string describe_lingering(const LingeringSocket& socket);

// What holds a listening socket that no process can be named for (a PID 0
// holder), to follow "held by": "a process of user postgres that this user
// cannot see; run as postgres or as root", or "no process: its listening
// socket is closing, or being passed between processes …", naming the
// processes of `unreadable` that may hold it.
std::string unseen_holder(const PortHolder& holder, const std::vector<PortHolder>& unreadable);

// "user postgres", or "uid 1234" where the name cannot be read; empty when
// neither is known.
std::string holder_user_label(const PortHolder& holder);

}  // namespace host_inspect
