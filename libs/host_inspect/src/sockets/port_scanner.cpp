/*
 * Turns the unsorted list of listening sockets into reports ordered by port: one reduced by port
 * and process, one that keeps each socket, and one that adds the processes holding them.
 */
#include "host_inspect/port_scanner.hpp"

#include "sockets/port_source.hpp"

#include <algorithm>
#include <cstdint>

namespace host_inspect {

Result<std::vector<ListeningPort>> scan_listening_ports() {
  TRY_ASSIGN(auto ports, read_listening_sockets(std::nullopt));
  sort_and_deduplicate(ports);
  return ports;
}

Result<std::vector<ListeningPort>> scan_listening_sockets() {
  TRY_ASSIGN(auto sockets, read_listening_sockets(std::nullopt));
  // Stable, so sockets on one port keep the order the system listed them in; none is dropped.
  std::stable_sort(sockets.begin(), sockets.end(),
                   [](const ListeningPort& a, const ListeningPort& b) { return a.port < b.port; });
  return sockets;
}

Result<PortsAndHolders> scan_listening_ports_with_holders() {
  TRY_ASSIGN(auto sockets, read_port_sockets(std::nullopt, true));
  sort_and_deduplicate(sockets.records);
  return PortsAndHolders{std::move(sockets.records), std::move(sockets.holders)};
}

void sort_and_deduplicate(std::vector<ListeningPort>& ports) {
  if (ports.size() < 2) {
    return;
  }
  // Sorting keys of port and position keeps the order of equal ports and
  // moves each record once.
  std::vector<std::uint64_t> keys(ports.size());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // Port 8080 at position 3 becomes 8080 * 2^32 + 3: the port decides first, the position breaks
    // ties, and the low 32 bits lead back to the element.
    keys[i] = static_cast<std::uint64_t>(ports[i].port) << 32 | static_cast<std::uint32_t>(i);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<ListeningPort> sorted;
  sorted.reserve(ports.size());
  for (const std::uint64_t key : keys) {
    ListeningPort& next = ports[static_cast<std::uint32_t>(key)];
    // Compares with the last element kept, so PIDs 5, 5, 7 on one port become 5, 7, and the first
    // one's address stays.
    if (sorted.empty() || sorted.back().port != next.port || sorted.back().pid != next.pid) {
      sorted.push_back(std::move(next));
    }
  }
  ports = std::move(sorted);
}

}  // namespace host_inspect
