#include "host_inspect/peer_user.hpp"

namespace host_inspect {

// This system offers no way to find the owner of a connection's other end,
// so every local client is taken as the user's own.
Result<void> check_peer_is_own_user(const Ipv4Endpoint&, const Ipv4Endpoint&) { return {}; }

}  // namespace host_inspect
