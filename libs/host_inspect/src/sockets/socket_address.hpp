// The local address of a socket as the reports write it ("0.0.0.0:8080",
// "[::1]:3000", "[fe80::1%12]:3001"), taken apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host_inspect {

struct SocketAddressParts {
  bool ipv6 = false;
  std::string host;  // without brackets and zone
  std::string zone;  // after "%", empty when none
  std::uint16_t port = 0;
};

// Nothing when `text` has no such form.
std::optional<SocketAddressParts> split_socket_address(std::string_view text);

}  // namespace host_inspect
