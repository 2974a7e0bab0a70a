// Listening sockets from the kernel's socket table, owners from /proc.
#include "host_inspect/text.hpp"
#include "host_inspect/unique_fd.hpp"
#include "processes/proc_owners_linux.hpp"
#include "processes/process_facts_linux.hpp"
#include "sockets/port_source.hpp"
#include "sockets/socket_table_linux.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <unordered_map>

namespace host_inspect {

namespace {

// Netlink first; /proc/net/tcp walks the whole connection table, so it only
// stands in when netlink is refused.
Result<std::vector<RawListener>> read_listeners() {
  // When both sources fail, the message below carries both errors, since either one alone would
  // hide why the other did not help.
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

// The name of user `uid`; empty when the user database has none.
std::string user_name(std::uint32_t uid) {
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  // A uid without an entry gives return code 0 and a null `found`, so both are checked. An entry
  // that does not fit the 4096 bytes is an error code here and also yields no name.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      entry.pw_name == nullptr) {
    return {};
  }
  return printable_name(entry.pw_name);
}

// Half-open connection requests, which belong to their listener.
constexpr int k_tcp_new_syn_recv = 12;

// The kernel's names of the TCP states a lingering socket can be in.
std::string state_name(int state) {
  switch (state) {
    case TCP_ESTABLISHED:
      return "ESTABLISHED";
    case TCP_SYN_SENT:
      return "SYN_SENT";
    case TCP_SYN_RECV:
      return "SYN_RECV";
    case TCP_FIN_WAIT1:
      return "FIN_WAIT1";
    case TCP_FIN_WAIT2:
      return "FIN_WAIT2";
    case TCP_TIME_WAIT:
      return "TIME_WAIT";
    case TCP_CLOSE_WAIT:
      return "CLOSE_WAIT";
    case TCP_LAST_ACK:
      return "LAST_ACK";
    case TCP_CLOSING:
      return "CLOSING";
    case TCP_CLOSE:  // how the kernel lists a socket that is bound and not listening
    case k_tcp_bound_inactive:
      return "BOUND";
    default:
      // A state without a case is still reported by number, 20 as STATE_20. Listening sockets need
      // no name, as read_lingering_sockets leaves them out of its request.
      return fmt::format("STATE_{}", state);
  }
}

}  // namespace

// Joins listeners to processes through positions: a listener's inode gives an index into the
// sorted `inodes`, the same index in `found.of_socket` gives the holders, and those are indices
// into `found.processes`. Records come out one per listener, holders one per process.
Result<PortSockets> read_port_sockets(std::optional<std::uint16_t> port, bool every_process,
                                      bool keep_pins) {
  TRY_ASSIGN(auto listeners, read_listeners());
  // Narrowed before the holder search, so that only this port's sockets are looked for among the
  // processes.
  if (port) {
    std::erase_if(listeners,
                  [port](const RawListener& listener) { return listener.port != *port; });
  }

  std::vector<std::uint64_t> inodes;
  inodes.reserve(listeners.size());
  for (const auto& listener : listeners) {
    inodes.push_back(listener.inode);
  }
  // Sorted for the binary search below, and without repeats so that each inode has one position:
  // 70, 50, 70 becomes 50, 70, and a listener with inode 70 finds its holders at index 1.
  std::sort(inodes.begin(), inodes.end());
  inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
  SocketHolders found = find_socket_holders(
      inodes, every_process ? HolderSearch::every_process : HolderSearch::owners_and_descendants,
      keep_pins);

  // Tells apart why a socket has no visible holder: a program that may read every process can rule
  // out a hidden one.
  const bool every_process_readable = may_read_every_process();
  const std::uint32_t own_uid = geteuid();
  PortSockets out;
  std::unordered_map<std::uint32_t, std::string> users;
  // Looks each uid up in the user database once per call; an empty name is remembered too, so an
  // unknown uid is not asked for again.
  const auto user_of = [&users](std::optional<std::uint32_t> uid) -> std::string {
    if (!uid) {
      return {};
    }
    auto known = users.find(*uid);
    if (known == users.end()) {
      known = users.emplace(*uid, user_name(*uid)).first;
    }
    return known->second;
  };
  struct Entry {
    PortHolder holder;
    ProcessPin pin;
  };
  std::vector<Entry> entries;
  // One flag per process, so a process that holds several of the listeners, say on IPv4 and IPv6,
  // becomes a single holder.
  std::vector<bool> taken(found.processes.size(), false);
  for (const auto& listener : listeners) {
    // The search always hits, because `inodes` was filled from these same listeners.
    const auto at = std::lower_bound(inodes.begin(), inodes.end(), listener.inode);
    const std::vector<std::size_t>& held =
        found.of_socket[static_cast<std::size_t>(at - inodes.begin())];
    const std::string address = format_local_address(listener);
    // A socket without a holder still gets its record, under PID 0, and an entry that carries the
    // socket's uid and the reason.
    if (held.empty()) {
      out.records.push_back(
          ListeningPort{"TCP", address, listener.port, "LISTENING", 0, "Unknown"});
      PortHolder holder{0, "Unknown", listener.uid, user_of(listener.uid), "", 0};
      const bool own = listener.uid && *listener.uid == own_uid;
      // For a program running as uid 1000 that may not read every process, a socket of uid 1000 is
      // not_found and one of uid 0 is hidden. Only the hidden case leaves between_owners as it
      // was, since a second look would show no more.
      holder.unseen = every_process_readable ? Unseen::between_owners
                      : own                  ? Unseen::not_found
                                             : Unseen::hidden;
      out.between_owners = out.between_owners || every_process_readable || own;
      entries.push_back(Entry{std::move(holder), ProcessPin()});
      continue;
    }
    // The record names the lowest PID, as the scan does (the processes are by PID).
    const HolderProcess& lowest = found.processes[held.front()];
    out.records.push_back(
        ListeningPort{"TCP", address, listener.port, "LISTENING", lowest.pid, lowest.process_name});
    for (const std::size_t index : held) {
      if (taken[index]) {
        continue;
      }
      taken[index] = true;
      // The container ID and the pin are moved out, which `taken` allows just once per process.
      // The process name is copied, because a later listener may need it again for its record.
      HolderProcess& process = found.processes[index];
      PortHolder holder{process.pid,          process.process_name, process.uid,
                        user_of(process.uid), process.command_line, process.start_time};
      holder.container_id = std::move(process.container_id);
      entries.push_back(Entry{std::move(holder), std::move(process.pin)});
    }
  }
  // By PID, one PID 0 holder per user.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.holder.pid < b.holder.pid; });
  for (auto& entry : entries) {
    if (entry.holder.pid == 0 && !out.holders.empty() && out.holders.back().pid == 0 &&
        out.holders.back().uid == entry.holder.uid) {
      continue;
    }
    // Both lists grow in the same step, so a pin and its holder share an index; skipping an entry
    // skips both.
    out.holders.push_back(std::move(entry.holder));
    out.pins.push_back(std::move(entry.pin));
  }
  if (!keep_pins) {
    out.pins.clear();
  }
  // Whom a socket without a holder may belong to, when this program reads
  // every process: the few it could not read all the same.
  const bool ownerless = std::any_of(out.holders.begin(), out.holders.end(),
                                     [](const PortHolder& holder) { return holder.pid == 0; });
  // Unreadable processes are listed only when they could explain something: a PID 0 holder exists
  // and this program can otherwise read every process.
  if (every_process_readable && ownerless && !found.unreadable.empty()) {
    const UniqueFd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Keeps the list short; further unreadable processes are left out without a mark.
    constexpr std::size_t k_most_named = 8;
    for (const std::uint32_t pid : found.unreadable) {
      if (out.unreadable.size() == k_most_named) {
        break;
      }
      out.unreadable.push_back(
          PortHolder{pid, read_process_name(proc.get(), pid), std::nullopt, "", "", 0});
    }
  }
  return out;
}

// Uses the socket table alone and looks for no owners, which keeps repeated polling from walking
// the processes.
Result<bool> port_has_listener(std::uint16_t port) {
  TRY_ASSIGN(const auto listeners, read_listeners());
  return std::any_of(listeners.begin(), listeners.end(),
                     [port](const RawListener& listener) { return listener.port == port; });
}

std::vector<LingeringSocket> read_lingering_sockets(std::uint16_t port) {
  // Every state but listening (and the half-open requests a listener owns).
  std::uint32_t states = 0;
  for (int state = TCP_ESTABLISHED; state <= k_tcp_bound_inactive; ++state) {
    if (state != TCP_LISTEN && state != k_tcp_new_syn_recv) {
      // The request takes one bit per state number: TCP_TIME_WAIT is 6, so it sets bit 6, the
      // value 64.
      states |= 1U << state;
    }
  }
  const auto sockets = read_sock_diag_sockets(states);
  std::vector<LingeringSocket> out;
  // A failed read gives an empty list, the same answer as a port without lingering sockets;
  // /proc/net/tcp is not tried here.
  if (!sockets) {
    return out;
  }
  for (const auto& raw : *sockets) {
    // The request selects by state only, so sockets of other ports are dropped here.
    if (raw.socket.port != port) {
      continue;
    }
    LingeringSocket socket;
    socket.local_addr = format_local_address(raw.socket);
    socket.state = state_name(raw.state);
    socket.uid = raw.socket.uid;
    if (raw.state == TCP_TIME_WAIT) {
      // Rounds up to whole seconds, so a socket with time left never shows 0: 1 ms gives 1, and
      // 1500 ms gives 2499 / 1000 = 2.
      socket.seconds_left = (raw.expires_ms + 999) / 1000;
    }
    out.push_back(std::move(socket));
  }
  return out;
}

Result<std::vector<ListeningPort>> read_listening_sockets(std::optional<std::uint16_t> only_port) {
  TRY_ASSIGN(auto listeners, read_listeners());
  // Port 0 is dropped even when no single port was asked for.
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
  // Called with sorted, unique inodes; the result is read by the same positions, so `owners` and
  // `inodes` must stay parallel.
  const std::vector<SocketOwner> owners = find_socket_owners(inodes);

  std::vector<ListeningPort> ports;
  ports.reserve(listeners.size());
  // Follows the listeners rather than `inodes`, which keeps the order they were read in.
  for (const auto& listener : listeners) {
    const auto at = std::lower_bound(inodes.begin(), inodes.end(), listener.inode);
    const SocketOwner& owner = owners[static_cast<std::size_t>(at - inodes.begin())];
    ports.push_back(ListeningPort{"TCP", format_local_address(listener), listener.port, "LISTENING",
                                  owner.pid, owner.process_name});
  }
  return ports;
}

std::optional<ReservedPortRange> read_reserved_range(std::uint16_t) {
  // Linux keeps no port from a server that may bind it
  // (ip_local_reserved_ports only keeps ports from automatic choice).
  return std::nullopt;
}

}  // namespace host_inspect
