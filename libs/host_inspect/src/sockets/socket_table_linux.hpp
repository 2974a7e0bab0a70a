// The kernel's table of listening TCP sockets, before their owners are known:
// read over netlink sock_diag, or parsed from /proc/net/tcp{,6} when netlink
// is refused, and the local address written the way Windows writes it.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/peer_user.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host_inspect {

// One listening socket as the kernel lists it.
struct RawListener {
  int family = 0;                          // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> address{};  // network byte order; IPv4 uses the first four bytes
  std::uint16_t port = 0;
  std::uint32_t ifindex = 0;         // interface the socket is bound to; 0 when none
  std::uint64_t inode = 0;           // the socket's inode, as /proc/<pid>/fd links name it
  std::optional<std::uint32_t> uid;  // the socket's owning user
};

// The state number the kernel (6.8 on) gives a socket that is bound and
// neither listening nor connected; older kernels do not list such sockets.
inline constexpr int k_tcp_bound_inactive = 13;

// One TCP socket in any state.
struct RawSocket {
  RawListener socket;
  int state = 0;                 // TCP_ESTABLISHED ... k_tcp_bound_inactive
  std::uint32_t expires_ms = 0;  // a TIME_WAIT socket's time left
};

// "0.0.0.0:135", "[::1]:3000", "[::ffff:127.0.0.1]:80", and a link-local IPv6
// address bound to an interface with its index as zone: "[fe80::1%2]:3001".
std::string format_local_address(const RawListener& listener);

// Appends the listening sockets of one netlink sock_diag reply (the bytes of
// one recv) to `out`; true once the reply holds the end of the dump. Messages
// cut short end the reply; an error message is the request's failure.
[[nodiscard]] Result<bool> parse_sock_diag_reply(std::span<const char> reply,
                                                 std::vector<RawListener>& out);

// The user id that owns the IPv4 TCP socket whose own end is `local` and
// whose other end is `remote`, asked of netlink sock_diag by that exact pair;
// nothing when the kernel knows no such socket or no process holds it open.
[[nodiscard]] Result<std::optional<std::uint32_t>> read_tcp_socket_uid(const Ipv4Endpoint& local,
                                                                       const Ipv4Endpoint& remote);

// The listening sockets of both families from netlink sock_diag, IPv4 first.
// Fails when the netlink socket or a request is refused.
[[nodiscard]] Result<std::vector<RawListener>> read_sock_diag_listeners();

// The sockets of both families in the states of `states` (a mask of 1 << state)
// from netlink sock_diag. Fails when the netlink socket or a request is refused.
[[nodiscard]] Result<std::vector<RawSocket>> read_sock_diag_sockets(std::uint32_t states);

// Appends the sockets of one sock_diag reply to `out`, as parse_sock_diag_reply does.
[[nodiscard]] Result<bool> parse_sock_diag_sockets(std::span<const char> reply,
                                                   std::vector<RawSocket>& out);

// The listening sockets from /proc/net/tcp and /proc/net/tcp6 (which may be
// missing when IPv6 is off), each inode once, link-local ones with the
// interface that holds their address as zone. Sockets opened or closed while
// the files are read may be missed. Fails when /proc/net/tcp cannot be read.
[[nodiscard]] Result<std::vector<RawListener>> read_proc_net_tcp_listeners();

// The rows of one /proc/net/tcp or /proc/net/tcp6 file in state 0A (listen);
// the heading and rows that do not parse are skipped. `family` says which file
// it is; addresses are read in this machine's byte order, as the kernel wrote them.
std::vector<RawListener> parse_proc_net_tcp(std::string_view text, int family);

// One IPv6 address of an interface.
struct InterfaceAddress {
  std::array<std::uint8_t, 16> address{};  // network byte order
  std::uint32_t ifindex = 0;
};

// The rows of /proc/net/if_inet6; rows that do not parse are skipped.
std::vector<InterfaceAddress> parse_if_inet6(std::string_view text);

// Gives each link-local IPv6 listener without an interface the one interface
// that holds its address; none when no interface or several hold it (a
// socket bound with IP_FREEBIND, say).
void add_link_local_zones(std::vector<RawListener>& listeners,
                          std::span<const InterfaceAddress> interfaces);

}  // namespace host_inspect
