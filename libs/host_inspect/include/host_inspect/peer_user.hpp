// Who is at the other end of a loopback TCP connection: whether the process
// that opened it runs as this process's own user or as an administrator.
#pragma once

#include "host_inspect/error.hpp"

#include <array>
#include <cstdint>

namespace host_inspect {

// An IPv4 address (network byte order) and a port.
struct Ipv4Endpoint {
  std::array<std::uint8_t, 4> address{};
  std::uint16_t port = 0;
};

// Succeeds when the socket at `client` of the connection between `server`
// (this process's end) and `client` belongs to this process's user or to an
// administrator (root; on Windows a process whose token is elevated). Fails
// with the reason, a sentence that names the user it found, or why it could
// not be found: a connection whose owner cannot be told is refused. Where the
// platform cannot tell at all (POSIX systems other than Linux) it succeeds.
[[nodiscard]] Result<void> check_peer_is_own_user(const Ipv4Endpoint& server,
                                                  const Ipv4Endpoint& client);

}  // namespace host_inspect
