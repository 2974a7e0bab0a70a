// Which TCP ports are listening and which process owns each: the scan that
// `ports` shows, with every holder for `ports -w`, and the cheapest look at
// one port. The front ends write the reports.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace host_inspect {

// Listening TCP sockets sorted by port (ties in the order the system listed
// them), with neighbours of equal port and PID merged. Fails only when the
// system's socket table cannot be read at all.
[[nodiscard]] Result<std::vector<ListeningPort>> scan_listening_ports();

// Every listening TCP socket, sorted by port as above but none merged: a
// process's sockets of one port in both families, or on two addresses, are
// each a record (what a count of sockets counts).
[[nodiscard]] Result<std::vector<ListeningPort>> scan_listening_sockets();

// Whether anything listens on `port`, from the socket table alone (no
// owners are looked for): the cheapest look, for polling.
[[nodiscard]] Result<bool> port_has_listener(std::uint16_t port);

// The scan as scan_listening_ports gives it, and every process that holds
// one of the sockets (by PID, with its user and command line where they can
// be read), for the wide `ports` report. Reads every process: dearer than
// the scan, which stops at each socket's lowest PID.
struct PortsAndHolders {
  std::vector<ListeningPort> ports;
  std::vector<PortHolder> holders;
};
[[nodiscard]] Result<PortsAndHolders> scan_listening_ports_with_holders();

// Stable sort by port, then drop each record whose port and PID equal those of
// the record kept just before it.
void sort_and_deduplicate(std::vector<ListeningPort>& ports);

}  // namespace host_inspect
