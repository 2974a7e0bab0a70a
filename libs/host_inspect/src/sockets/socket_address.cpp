/*
 * Splits an address at its last colon into host and port, and takes brackets and zone off an IPv6
 * host: "[fe80::1%12]:3001" gives "fe80::1", "12" and 3001. The host's digits are not checked.
 */
#include "sockets/socket_address.hpp"

#include "host_inspect/text.hpp"

namespace host_inspect {

std::optional<SocketAddressParts> split_socket_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::nullopt;
  }
  const auto port = parse_unsigned<std::uint16_t>(text.substr(colon + 1));
  if (!port) {
    return std::nullopt;
  }
  SocketAddressParts parts;
  parts.port = *port;
  std::string_view host = text.substr(0, colon);
  if (host.front() == '[') {
    // A size below 3 means nothing stands between the brackets, as in "[]".
    if (host.size() < 3 || host.back() != ']') {
      return std::nullopt;
    }
    host = host.substr(1, host.size() - 2);
    parts.ipv6 = true;
    if (const std::size_t percent = host.find('%'); percent != std::string_view::npos) {
      parts.zone = std::string(host.substr(percent + 1));
      host = host.substr(0, percent);
    }
  } else if (host.find(':') != std::string_view::npos) {
    // A colon in a host without brackets is refused, since "::1:3000" could be read in two ways.
    return std::nullopt;
  }
  parts.host = std::string(host);
  return parts;
}

}  // namespace host_inspect
