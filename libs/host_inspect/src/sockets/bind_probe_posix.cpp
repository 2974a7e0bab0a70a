// Binding a probe socket to a lingering socket's address, with and without
// SO_REUSEADDR, to tell what a new server meets there.
#include "host_inspect/text.hpp"
#include "host_inspect/unique_fd.hpp"
#include "sockets/port_source.hpp"
#include "sockets/socket_address.hpp"

#include <sys/socket.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>

namespace host_inspect {

namespace {

// `in_use` stands for EADDRINUSE alone; `other` covers each failure that does not tell whether the
// address is taken.
enum class Bound { yes, in_use, other };

// Binds without listening. The socket belongs to `fd` and closes on return, so a first try does
// not stand in the way of a second.
Bound try_bind(const SocketAddressParts& parts, bool reuse) {
  const int family = parts.ipv6 ? AF_INET6 : AF_INET;
  const UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) {
    return Bound::other;
  }
  const int on = reuse ? 1 : 0;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Bound::other;
  }
  int result = -1;
  if (parts.ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(parts.port);
    if (inet_pton(AF_INET6, parts.host.c_str(), &address.sin6_addr) != 1) {
      return Bound::other;
    }
    if (!parts.zone.empty()) {
      // inet_pton takes no zone, so the interface number goes in separately; a zone that is not a
      // number leaves 0.
      address.sin6_scope_id = parse_unsigned<std::uint32_t>(parts.zone).value_or(0);
    }
    // Only the address asked about: a v4-mapped one reaches the IPv4 side.
    const int v6_only = IN6_IS_ADDR_V4MAPPED(&address.sin6_addr) ? 0 : 1;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
    result = bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(parts.port);
    if (inet_pton(AF_INET, parts.host.c_str(), &address.sin_addr) != 1) {
      return Bound::other;
    }
    result = bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (result == 0) {
    return Bound::yes;
  }
  // errno is read before `fd` closes at the end of the function, so closing cannot overwrite it.
  return errno == EADDRINUSE ? Bound::in_use : Bound::other;
}

}  // namespace

// Tries a plain bind first and repeats it with SO_REUSEADDR only when the address is in use. On
// Linux, an address held just by a connection in TIME_WAIT fails the first and passes the second,
// which gives with_reuse.
BindProbe probe_bind(std::string_view local_addr) {
  const auto parts = split_socket_address(local_addr);
  // Port 0 is turned away because bind would then choose a free port itself and tell nothing about
  // this one.
  if (!parts || parts->port == 0) {
    return BindProbe::not_tried;
  }
  switch (try_bind(*parts, false)) {
    case Bound::yes:
      return BindProbe::any_server;
    case Bound::other:
      return BindProbe::not_tried;  // no right to the port (below 1024), say
    case Bound::in_use:
      break;
  }
  switch (try_bind(*parts, true)) {
    case Bound::yes:
      return BindProbe::with_reuse;
    case Bound::in_use:
      return BindProbe::no_server;
    case Bound::other:
      break;
  }
  return BindProbe::not_tried;
}

}  // namespace host_inspect
