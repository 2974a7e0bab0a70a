// A request to the Web HUD from its bytes to the reply on the wire: read,
// routed (over probes that act on nothing) and written. The first byte picks
// the port the HUD serves on: odd for 80, where Host may leave the port out,
// else 6060.
#include "fake_hud_operations.hpp"
#include "fuzz_support.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "hud/routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint16_t port = (data[0] & 1U) != 0 ? 80 : 6060;
  const auto request = studio::http::parse_request(
      fuzz_support::as_text(data + 1, std::min(size - 1, studio::http::k_head_limit)));
  if (!request) {
    return 0;
  }
  const auto response =
      studio::hud::route_request(*request, port, fuzz_support::fake_hud_operations());
  constexpr std::array<std::string_view, 5> k_statuses{
      "200 OK", "400 Bad Request", "403 Forbidden", "404 Not Found", "500 Internal Server Error"};
  FUZZ_CHECK(std::find(k_statuses.begin(), k_statuses.end(), response.status) != k_statuses.end());
  FUZZ_CHECK(fuzz_support::is_utf8(response.body));
  const std::string wire = studio::http::serialize_response(response, port);
  const std::string head_end = "\r\n\r\n";
  const std::size_t blank = wire.find(head_end);
  FUZZ_CHECK(wire.starts_with("HTTP/1.1 ") && blank != std::string::npos);
  FUZZ_CHECK(wire.size() - blank - head_end.size() == response.body.size());
  FUZZ_CHECK(wire.find(fmt::format("Content-Length: {}\r\n", response.body.size())) < blank);
  return 0;
}
