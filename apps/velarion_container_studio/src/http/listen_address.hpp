// An address to listen on, as the command line gives it: "ADDRESS:PORT" with
// an IPv4 address, an IPv6 address in brackets ("[::1]:9464"), a host name
// ("localhost:9464"), or nothing before the colon (":9464") for every address.
#pragma once

#include "host_inspect/error.hpp"

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

struct ListenAddress {
  std::string host;  // an IP address without brackets, a host name, or empty for every address
  std::uint16_t port = 0;
};

// Nothing when `text` is not [HOST]:PORT with HOST an IP address literal (an
// IPv6 one in brackets) or a host name (letters, digits, '-' and '.').
std::optional<ListenAddress> parse_listen_address(std::string_view text);

// HOST:PORT as it was given ("[::1]:9464", ":9464").
std::string listen_address_text(const ListenAddress& address);

// The endpoints to try binding, in order: the address itself; for every
// address the IPv6 one (which takes IPv4 too) and then the IPv4 one; for a
// host name each address it resolves to, IPv4 ones first. Fails when a name
// resolves to nothing.
[[nodiscard]] host_inspect::Result<std::vector<asio::ip::tcp::endpoint>> listen_endpoints(
    const ListenAddress& address);

}  // namespace studio
