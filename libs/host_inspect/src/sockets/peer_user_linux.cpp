#include "host_inspect/peer_user.hpp"
#include "sockets/socket_table_linux.hpp"

#include <fmt/format.h>

#include <unistd.h>

namespace host_inspect {

// The client's socket is the one whose own end is `client` and whose other
// end is `server`; the kernel keeps the user that opened it.
Result<void> check_peer_is_own_user(const Ipv4Endpoint& server, const Ipv4Endpoint& client) {
  auto uid = read_tcp_socket_uid(client, server);
  if (!uid) {
    return fail("Forbidden: the user of this connection's client cannot be read (" +
                uid.error().message + "), so it may not change anything");
  }
  if (!*uid) {
    return fail(
        "Forbidden: the client's end of this connection is gone, so its user cannot be told");
  }
  const uid_t own = geteuid();
  if (**uid == own || **uid == 0) {
    return {};
  }
  return fail(fmt::format(
      "Forbidden: only the user that runs this Web HUD (uid {}) or root may change anything; "
      "this client runs as uid {}",
      own, **uid));
}

}  // namespace host_inspect
