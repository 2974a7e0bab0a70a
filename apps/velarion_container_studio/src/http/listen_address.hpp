// An address to listen on, as the command line gives it: "ADDRESS:PORT" with
// an IPv4 address, or an IPv6 address in brackets ("[::1]:9464").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace studio {

struct ListenAddress {
  std::string address;  // the IP address alone, without brackets
  std::uint16_t port = 0;
};

// Nothing when `text` is not an IP address literal, a colon and a port number.
std::optional<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace studio
