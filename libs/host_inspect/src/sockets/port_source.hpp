// The platform seam of the port scanner: where the listening sockets and their
// owners come from. Shared code above it (sockets/port_scanner.cpp, ports/)
// sorts, merges and reports.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"
#include "processes/process_pin.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace host_inspect {

// Every listening TCP socket with its owner, in the order the system lists
// them, unsorted. With `only_port`, sockets on other ports may be left out
// (a lookup of one port need not name the owners of the rest).
[[nodiscard]] Result<std::vector<ListeningPort>> read_listening_sockets(
    std::optional<std::uint16_t> only_port);

// The listening sockets of one port (of every port when `port` is nothing),
// unsorted, and the processes that hold one of them (not only the lowest
// PID): with `every_process`, found among all processes; otherwise among the
// owners and their descendants (children that inherited the socket), which
// costs the lookup of one owner and a few processes more. Each holder is
// proved: it held the socket while its facts were read. With `keep_pins`,
// each holder comes with a pin on its process.
struct PortSockets {
  std::vector<ListeningPort> records;
  // By PID; a socket no holder can be named for adds one PID 0 holder per
  // socket user, with the reason.
  std::vector<PortHolder> holders;
  std::vector<ProcessPin> pins;  // with keep_pins, one per holder (empty ones for PID 0)
  // Some PID 0 holder may be a socket between owners, which a look a moment
  // later finds held (or gone): one this program could see the holder of.
  bool between_owners = false;
  // Processes this program may read but whose descriptors it could not.
  std::vector<PortHolder> unreadable;
};
[[nodiscard]] Result<PortSockets> read_port_sockets(std::optional<std::uint16_t> port,
                                                    bool every_process, bool keep_pins = false);

// Whether anything listens on `port`: the cheapest look the system allows,
// for polling while a port is being freed.
[[nodiscard]] Result<bool> port_has_listener(std::uint16_t port);

// The port's sockets that do not listen (TIME_WAIT, bound, connections);
// empty where the system cannot tell. Their probes are not tried.
std::vector<LingeringSocket> read_lingering_sockets(std::uint16_t port);

// What a new socket bound to `local_addr` ("0.0.0.0:8080", "[::1]:3000")
// meets now: a bind without SO_REUSEADDR, then one with it, each closed at
// once and never listening.
BindProbe probe_bind(std::string_view local_addr);

// The range that keeps `port` from new servers (Windows's excluded port
// ranges); nothing where none does or the system has no such ranges.
std::optional<ReservedPortRange> read_reserved_range(std::uint16_t port);

}  // namespace host_inspect
