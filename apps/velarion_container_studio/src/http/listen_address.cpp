#include "http/listen_address.hpp"

#include "host_inspect/text.hpp"

#include <asio/ip/address.hpp>

namespace studio {

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto port = host_inspect::parse_unsigned<std::uint16_t>(text.substr(colon + 1));
  std::string_view host = text.substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) {
    host = host.substr(1, host.size() - 2);
  }
  asio::error_code error;
  const auto address = asio::ip::make_address(std::string(host), error);
  // An IPv6 address needs its brackets, so that its last colon is never
  // taken for the port's.
  if (!port || error || address.is_v6() != bracketed) {
    return std::nullopt;
  }
  return ListenAddress{std::string(host), *port};
}

}  // namespace studio
