/*
 * Converts between the command-line text of a listen address and the endpoints a server can bind.
 * Parsing cuts the text at its last colon and takes the host as an IP literal or else as a host
 * name, without looking the name up; the lookup waits until the endpoints are asked for. The host
 * is kept without its brackets, so printing puts them back, and making endpoints can parse the
 * host as it stands.
 */
#include "http/listen_address.hpp"

#include "host_inspect/text.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace studio {

namespace {

// RFC 1123 host names: labels of letters, digits and hyphens, joined by dots.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') {
    return false;
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

}  // namespace

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  // The last colon is the port's: "[::1]:9464" splits into "[::1]" and "9464".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto port = host_inspect::parse_unsigned<std::uint16_t>(text.substr(colon + 1));
  std::string_view host = text.substr(0, colon);
  if (!port) {
    return std::nullopt;
  }
  if (host.empty()) {
    return ListenAddress{"", *port};
  }
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) {
    host = host.substr(1, host.size() - 2);
  }
  asio::error_code error;
  // With `error` passed in, a host that is no IP literal is reported there and does not throw,
  // since a name such as "localhost" is ordinary input.
  const auto address = asio::ip::make_address(std::string(host), error);
  if (error) {
    // A name, never in brackets; a text with a colon in it is no name.
    if (bracketed || !is_host_name(host)) {
      return std::nullopt;
    }
    return ListenAddress{std::string(host), *port};
  }
  // An IPv6 address needs its brackets, so that its last colon is never
  // taken for the port's.
  if (address.is_v6() != bracketed) {
    return std::nullopt;
  }
  return ListenAddress{std::string(host), *port};
}

std::string listen_address_text(const ListenAddress& address) {
  // Among the hosts that parsing accepts, only an IPv6 literal holds a colon.
  const bool v6 = address.host.find(':') != std::string::npos;
  return v6 ? fmt::format("[{}]:{}", address.host, address.port)
            : fmt::format("{}:{}", address.host, address.port);
}

host_inspect::Result<std::vector<asio::ip::tcp::endpoint>> listen_endpoints(
    const ListenAddress& address) {
  using asio::ip::tcp;
  if (address.host.empty()) {
    return std::vector<tcp::endpoint>{tcp::endpoint(tcp::v6(), address.port),
                                      tcp::endpoint(tcp::v4(), address.port)};
  }
  asio::error_code error;
  const auto literal = asio::ip::make_address(address.host, error);
  if (!error) {
    return std::vector<tcp::endpoint>{tcp::endpoint(literal, address.port)};
  }
  // The context is never run, because the resolve call below blocks until it has its answer.
  asio::io_context io;
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(address.host, std::to_string(address.port),
                                        tcp::resolver::numeric_service, error);
  if (error) {
    return host_inspect::fail("the name " + address.host + " does not resolve: " + error.message());
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& result : results) {
    // A repeated endpoint is dropped, as binding the same one twice would fail the second time.
    if (std::find(endpoints.begin(), endpoints.end(), result.endpoint()) == endpoints.end()) {
      endpoints.push_back(result.endpoint());
    }
  }
  std::stable_partition(endpoints.begin(), endpoints.end(),
                        [](const tcp::endpoint& endpoint) { return endpoint.address().is_v4(); });
  if (endpoints.empty()) {
    return host_inspect::fail("the name " + address.host + " resolves to no address");
  }
  return endpoints;
}

}  // namespace studio
