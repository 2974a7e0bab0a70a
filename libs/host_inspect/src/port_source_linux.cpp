// Listening sockets from the kernel's socket table, owners from /proc.
#include "port_source.hpp"
#include "proc_owners_linux.hpp"
#include "socket_table_linux.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace host_inspect {

namespace {

// Netlink first; /proc/net/tcp walks the whole connection table, so it only
// stands in when netlink is refused.
Result<std::vector<RawListener>> read_listeners() {
  auto listeners = read_sock_diag_listeners();
  if (listeners) {
    return listeners;
  }
  auto fallback = read_proc_net_tcp_listeners();
  if (fallback) {
    return fallback;
  }
  return fail(fmt::format("cannot list the listening sockets: {}; {}", listeners.error().message,
                          fallback.error().message));
}

}  // namespace

Result<std::vector<ListeningPort>> read_listening_sockets(std::optional<std::uint16_t> only_port) {
  TRY_ASSIGN(auto listeners, read_listeners());
  std::erase_if(listeners, [only_port](const RawListener& listener) {
    return listener.port == 0 || (only_port && listener.port != *only_port);
  });

  std::vector<std::uint64_t> inodes;
  inodes.reserve(listeners.size());
  for (const auto& listener : listeners) {
    inodes.push_back(listener.inode);
  }
  std::sort(inodes.begin(), inodes.end());
  inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
  const std::vector<SocketOwner> owners = find_socket_owners(inodes);

  std::vector<ListeningPort> ports;
  ports.reserve(listeners.size());
  for (const auto& listener : listeners) {
    const auto at = std::lower_bound(inodes.begin(), inodes.end(), listener.inode);
    const SocketOwner& owner = owners[static_cast<std::size_t>(at - inodes.begin())];
    ports.push_back(ListeningPort{"TCP", format_local_address(listener), listener.port, "LISTENING",
                                  owner.pid, owner.process_name});
  }
  return ports;
}

}  // namespace host_inspect
