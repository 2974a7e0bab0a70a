#include "sockets/socket_table_linux.hpp"

#include "host_inspect/text.hpp"
#include "host_inspect/unique_fd.hpp"

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unordered_set>

namespace host_inspect {

namespace {

// Netlink messages start at four-byte boundaries.
std::size_t netlink_aligned(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

// Sends one sock_diag request to the kernel.
Result<void> send_request(int fd, const void* request, std::size_t size) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, request, size, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return fail_call("sendto(NETLINK_SOCK_DIAG)", errno);
  }
  return {};
}

// Receives the next part of the kernel's answer into `buffer`.
Result<std::span<const char>> receive_reply(int fd, std::vector<char>& buffer) {
  for (;;) {
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail_call("recv(NETLINK_SOCK_DIAG)", errno);
    }
    if (got == 0) {
      return fail("recv(NETLINK_SOCK_DIAG) failed: the answer ended early");
    }
    return std::span<const char>(buffer.data(), static_cast<std::size_t>(got));
  }
}

// Sends one dump request for the TCP sockets of `family` in `states` and
// hands each reply to `parse`.
template <typename Parse>
Result<void> dump_family(int fd, int family, std::uint32_t states, std::vector<char>& buffer,
                         Parse&& parse) {
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  };
  Request request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = static_cast<std::uint32_t>(family);
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = states;
  TRY(send_request(fd, &request, sizeof request));
  for (;;) {
    TRY_ASSIGN(const auto reply, receive_reply(fd, buffer));
    TRY_ASSIGN(const bool done, parse(reply));
    if (done) {
      return {};
    }
  }
}

// Both families' sockets in `states`, each reply handed to `parse`.
template <typename Parse>
Result<void> dump_both_families(std::uint32_t states, Parse&& parse) {
  const UniqueFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) {
    return fail_call("socket(NETLINK_SOCK_DIAG)", errno);
  }
  std::vector<char> buffer(32768);
  for (const int family : {AF_INET, AF_INET6}) {
    if (auto done = dump_family(fd.get(), family, states, buffer, parse); !done) {
      return done;
    }
  }
  return {};
}

// Calls `visit(diag)` for each socket message of one reply (the bytes of one
// recv); true once the reply holds the end of a dump. Messages cut short end
// the reply; an error message is the request's failure, its error number
// also left in `kernel_error` when one is given.
template <typename Visit>
Result<bool> visit_sock_diag_reply(std::span<const char> reply, Visit&& visit,
                                   int* kernel_error = nullptr) {
  // Messages are copied out of the buffer, which has no alignment to rely on.
  const std::size_t length = reply.size();
  for (std::size_t at = 0; at + sizeof(nlmsghdr) <= length;) {
    nlmsghdr header{};
    std::memcpy(&header, reply.data() + at, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - at) {
      break;
    }
    const char* body = reply.data() + at + netlink_aligned(sizeof header);
    const std::size_t body_length = header.nlmsg_len - netlink_aligned(sizeof header);
    at += netlink_aligned(header.nlmsg_len);
    if (header.nlmsg_type == NLMSG_DONE) {
      return true;
    }
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error{};
      std::memcpy(&error, body, std::min(body_length, sizeof error));
      // A negative errno; anything else (INT_MIN cannot even be negated) is
      // no error number the kernel sends.
      const bool errno_value = error.error < 0 && error.error != INT_MIN;
      const int number = errno_value ? -error.error : EPROTO;
      if (kernel_error != nullptr) {
        *kernel_error = number;
      }
      return fail_call("NETLINK_SOCK_DIAG request", number);
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || body_length < sizeof(inet_diag_msg)) {
      continue;
    }
    inet_diag_msg diag{};
    std::memcpy(&diag, body, sizeof diag);
    visit(diag);
  }
  return false;
}

RawListener raw_listener(const inet_diag_msg& diag) {
  RawListener listener;
  listener.family = diag.idiag_family;
  std::memcpy(listener.address.data(), diag.id.idiag_src, listener.address.size());
  listener.port = ntohs(diag.id.idiag_sport);
  listener.ifindex = diag.id.idiag_if;
  listener.inode = diag.idiag_inode;
  listener.uid = diag.idiag_uid;
  return listener;
}

Result<std::string> read_whole_file(const char* path) {
  const UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return fail_call(fmt::format("open({})", path), errno);
  }
  std::string text;
  std::array<char, 65536> chunk{};
  for (;;) {
    const ssize_t got = read(fd.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail_call(fmt::format("read({})", path), errno);
    }
    if (got == 0) {
      return text;
    }
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

// Hexadecimal digits (upper or lower case) as a number; nothing when empty,
// too long for 32 bits, or not hexadecimal.
std::optional<std::uint32_t> parse_hex32(std::string_view digits) {
  if (digits.empty() || digits.size() > 8) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : digits) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints each 32-bit word of the address as a number in its own byte order.
bool parse_local_address(std::string_view text, int family, RawListener& listener) {
  const std::size_t word_count = family == AF_INET ? 1 : 4;
  const std::size_t colon = text.find(':');
  if (colon != word_count * 8 || text.size() != colon + 5) {
    return false;
  }
  for (std::size_t word = 0; word < word_count; ++word) {
    const auto value = parse_hex32(text.substr(word * 8, 8));
    if (!value) {
      return false;
    }
    std::memcpy(listener.address.data() + word * 4, &*value, 4);
  }
  const auto port = parse_hex32(text.substr(colon + 1));
  if (!port) {
    return false;
  }
  listener.port = static_cast<std::uint16_t>(*port);
  return true;
}

}  // namespace

std::string format_local_address(const RawListener& listener) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (listener.family == AF_INET) {
    inet_ntop(AF_INET, listener.address.data(), text.data(), text.size());
    return fmt::format("{}:{}", text.data(), listener.port);
  }
  inet_ntop(AF_INET6, listener.address.data(), text.data(), text.size());
  in6_addr address{};
  std::memcpy(&address, listener.address.data(), sizeof address);
  if (listener.ifindex != 0 && IN6_IS_ADDR_LINKLOCAL(&address)) {
    return fmt::format("[{}%{}]:{}", text.data(), listener.ifindex, listener.port);
  }
  return fmt::format("[{}]:{}", text.data(), listener.port);
}

Result<bool> parse_sock_diag_reply(std::span<const char> reply, std::vector<RawListener>& out) {
  return visit_sock_diag_reply(reply, [&out](const inet_diag_msg& diag) {
    if (diag.idiag_state == TCP_LISTEN) {
      out.push_back(raw_listener(diag));
    }
  });
}

Result<bool> parse_sock_diag_sockets(std::span<const char> reply, std::vector<RawSocket>& out) {
  return visit_sock_diag_reply(reply, [&out](const inet_diag_msg& diag) {
    RawSocket socket;
    socket.socket = raw_listener(diag);
    socket.state = diag.idiag_state;
    socket.expires_ms = diag.idiag_expires;
    // A TIME_WAIT socket has no owner of its own: the kernel sends uid 0
    // and inode 0.
    if (diag.idiag_state == TCP_TIME_WAIT) {
      socket.socket.uid.reset();
    }
    out.push_back(socket);
  });
}

Result<std::optional<std::uint32_t>> read_tcp_socket_uid(const Ipv4Endpoint& local,
                                                         const Ipv4Endpoint& remote) {
  const UniqueFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) {
    return fail_call("socket(NETLINK_SOCK_DIAG)", errno);
  }
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  };
  Request request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = htons(local.port);
  request.body.id.idiag_dport = htons(remote.port);
  std::memcpy(request.body.id.idiag_src, local.address.data(), local.address.size());
  std::memcpy(request.body.id.idiag_dst, remote.address.data(), remote.address.size());
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  TRY(send_request(fd.get(), &request, sizeof request));
  std::vector<char> buffer(8192);
  TRY_ASSIGN(const auto reply, receive_reply(fd.get(), buffer));
  std::optional<std::uint32_t> uid;
  int kernel_error = 0;
  // A socket that no process holds open any more (closed by its owner, or
  // a time-wait entry, whose user reads as 0) has no inode: it has no user.
  auto walked = visit_sock_diag_reply(
      reply,
      [&](const inet_diag_msg& diag) {
        if (diag.idiag_inode != 0) {
          uid = diag.idiag_uid;
        }
      },
      &kernel_error);
  if (!walked) {
    // The kernel answers a socket it does not know with ENOENT.
    if (kernel_error == ENOENT) {
      return std::nullopt;
    }
    return tl::unexpected(walked.error());
  }
  return uid;
}

Result<std::vector<RawListener>> read_sock_diag_listeners() {
  std::vector<RawListener> listeners;
  TRY(dump_both_families(1U << TCP_LISTEN, [&listeners](std::span<const char> reply) {
    return parse_sock_diag_reply(reply, listeners);
  }));
  return listeners;
}

Result<std::vector<RawSocket>> read_sock_diag_sockets(std::uint32_t states) {
  std::vector<RawSocket> sockets;
  TRY(dump_both_families(states, [&sockets](std::span<const char> reply) {
    return parse_sock_diag_sockets(reply, sockets);
  }));
  return sockets;
}

Result<std::vector<RawListener>> read_proc_net_tcp_listeners() {
  TRY_ASSIGN(const std::string v4, read_whole_file("/proc/net/tcp"));
  std::vector<RawListener> listeners = parse_proc_net_tcp(v4, AF_INET);
  if (const auto v6 = read_whole_file("/proc/net/tcp6")) {
    const auto more = parse_proc_net_tcp(*v6, AF_INET6);
    listeners.insert(listeners.end(), more.begin(), more.end());
  }
  // The kernel resumes each read of these files at a position in its hash
  // chains, so a socket opened or closed meanwhile can make a row come twice.
  std::unordered_set<std::uint64_t> seen;
  std::erase_if(listeners,
                [&](const RawListener& listener) { return !seen.insert(listener.inode).second; });
  // These files name no interface; the one that holds a link-local address
  // is the one its socket is bound to, as netlink would say.
  if (const auto interfaces = read_whole_file("/proc/net/if_inet6")) {
    add_link_local_zones(listeners, parse_if_inet6(*interfaces));
  }
  return listeners;
}

std::vector<InterfaceAddress> parse_if_inet6(std::string_view text) {
  // Columns: address (32 hex digits, network order) ifindex prefix scope flags name
  std::vector<InterfaceAddress> addresses;
  for (const std::string_view line : split_lines(text)) {
    const auto fields = split_whitespace(line);
    if (fields.size() < 2 || fields[0].size() != 32) {
      continue;
    }
    InterfaceAddress entry;
    bool valid = true;
    for (std::size_t i = 0; i < entry.address.size() && valid; ++i) {
      const auto byte = parse_hex32(fields[0].substr(i * 2, 2));
      valid = byte.has_value();
      entry.address[i] = static_cast<std::uint8_t>(byte.value_or(0));
    }
    const auto ifindex = parse_hex32(fields[1]);
    if (!valid || !ifindex || *ifindex == 0) {
      continue;
    }
    entry.ifindex = *ifindex;
    addresses.push_back(entry);
  }
  return addresses;
}

void add_link_local_zones(std::vector<RawListener>& listeners,
                          std::span<const InterfaceAddress> interfaces) {
  constexpr std::uint32_t k_several = UINT32_MAX;
  for (auto& listener : listeners) {
    in6_addr address{};
    std::memcpy(&address, listener.address.data(), sizeof address);
    if (listener.family != AF_INET6 || listener.ifindex != 0 || !IN6_IS_ADDR_LINKLOCAL(&address)) {
      continue;
    }
    std::uint32_t holder = 0;
    for (const auto& entry : interfaces) {
      if (entry.address != listener.address) {
        continue;
      }
      // An address held by two interfaces leaves the socket's unknown.
      holder = holder == 0 ? entry.ifindex : k_several;
    }
    if (holder != k_several) {
      listener.ifindex = holder;
    }
  }
}

std::vector<RawListener> parse_proc_net_tcp(std::string_view text, int family) {
  // Columns: sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
  constexpr std::size_t k_local = 1;
  constexpr std::size_t k_state = 3;
  constexpr std::size_t k_uid = 7;
  constexpr std::size_t k_inode = 9;
  std::vector<RawListener> listeners;
  for (const std::string_view line : split_lines(text)) {
    const auto fields = split_whitespace(line);
    if (fields.size() <= k_inode || fields[k_state] != "0A") {
      continue;
    }
    RawListener listener;
    listener.family = family;
    const auto inode = parse_unsigned<std::uint64_t>(fields[k_inode]);
    if (!inode || !parse_local_address(fields[k_local], family, listener)) {
      continue;
    }
    listener.inode = *inode;
    if (const auto uid = parse_unsigned<std::uint32_t>(fields[k_uid])) {
      listener.uid = *uid;
    }
    listeners.push_back(listener);
  }
  return listeners;
}

}  // namespace host_inspect
