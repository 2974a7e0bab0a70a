// Binding a probe socket to a lingering socket's address, with and without
// SO_REUSEADDR, to tell what a new server meets there.
#include "host_inspect/text.hpp"
#include "host_inspect/win32.hpp"
#include "sockets/port_source.hpp"
#include "sockets/socket_address.hpp"

#include <winsock2.h>

#include <ws2tcpip.h>

namespace host_inspect {

namespace {

// Only WSAEADDRINUSE from bind counts as `in_use`; a failed socket or setsockopt call, a host
// inet_pton cannot read and other bind errors are all `other`.
enum class Bound { yes, in_use, other };

Bound try_bind(const SocketAddressParts& parts, bool reuse) {
  const int family = parts.ipv6 ? AF_INET6 : AF_INET;
  const SOCKET fd = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) {
    return Bound::other;
  }
  // Closed whatever happens.
  struct Closer {
    SOCKET fd;
    ~Closer() { ::closesocket(fd); }
  } closer{fd};
  const BOOL on = reuse ? TRUE : FALSE;
  // Set before bind, since the option does nothing for a bind already made.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) !=
      0) {
    return Bound::other;
  }
  int result = SOCKET_ERROR;
  if (parts.ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(parts.port);
    if (::inet_pton(AF_INET6, parts.host.c_str(), &address.sin6_addr) != 1) {
      return Bound::other;
    }
    if (!parts.zone.empty()) {
      // The zone is read as a numeric scope ID, as in "%12"; text that is no number gives 0, which
      // names no interface.
      address.sin6_scope_id = parse_unsigned<std::uint32_t>(parts.zone).value_or(0);
    }
    // Limits a bind to [::] to IPv6, so a socket that holds the same port on IPv4 does not decide
    // the answer.
    const DWORD v6_only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6_only),
                 sizeof v6_only);
    result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(parts.port);
    if (::inet_pton(AF_INET, parts.host.c_str(), &address.sin_addr) != 1) {
      return Bound::other;
    }
    result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (result == 0) {
    return Bound::yes;
  }
  // The error is read before `closer` runs, as closesocket could replace the thread's last error.
  return ::WSAGetLastError() == WSAEADDRINUSE ? Bound::in_use : Bound::other;
}

}  // namespace

BindProbe probe_bind(std::string_view local_addr) {
  const auto parts = split_socket_address(local_addr);
  // With port 0 the system would pick a free port itself, so a bind would tell nothing about this
  // address.
  if (!parts || parts->port == 0) {
    return BindProbe::not_tried;
  }
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    return BindProbe::not_tried;
  }
  BindProbe probe = BindProbe::not_tried;
  // The second bind runs only after WSAEADDRINUSE, and the first socket is closed by then, so the
  // two tries cannot collide. Refused then accepted gives with_reuse, refused twice gives
  // no_server, and `other` in either try leaves not_tried.
  switch (try_bind(*parts, false)) {
    case Bound::yes:
      probe = BindProbe::any_server;
      break;
    case Bound::in_use:
      switch (try_bind(*parts, true)) {
        case Bound::yes:
          probe = BindProbe::with_reuse;
          break;
        case Bound::in_use:
          probe = BindProbe::no_server;
          break;
        case Bound::other:
          break;
      }
      break;
    case Bound::other:
      break;
  }
  ::WSACleanup();
  return probe;
}

}  // namespace host_inspect
