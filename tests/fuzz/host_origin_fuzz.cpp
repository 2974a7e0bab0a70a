// The Host and Origin checks of the Web HUD, with header values that no
// reader would let through as well (line feeds, NUL, any bytes). The first
// byte picks the method (bit 0: POST, else GET) and the port (bit 1: 80,
// else 6060); each following line is a header: "H" or "h" then a Host value,
// "O" or "o" then an Origin value (the letter's case is the name's), other
// lines are headers of other names. Whatever else the route does, a request
// it serves named this HUD in every Host and, for a POST, every Origin.
#include "fake_hud_operations.hpp"
#include "fuzz_support.hpp"
#include "host_inspect/text.hpp"
#include "hud/routes.hpp"

#include <fmt/format.h>

#include <string>

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool names_hud(std::string_view authority, std::uint16_t port) {
  const std::string text = lower(authority);
  return text == fmt::format("127.0.0.1:{}", port) || text == fmt::format("localhost:{}", port) ||
         (port == 80 && (text == "127.0.0.1" || text == "localhost"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool post = (data[0] & 1U) != 0;
  const std::uint16_t port = (data[0] & 2U) != 0 ? 80 : 6060;
  studio::http::HttpRequest request;
  request.method = post ? "POST" : "GET";
  request.path = post ? "/api/webhook/alert" : "/api/containers";
  for (const std::string_view line :
       host_inspect::split_at(fuzz_support::as_text(data + 1, size - 1), "\n")) {
    if (line.empty()) {
      continue;
    }
    const std::string value(line.substr(1));
    switch (line.front()) {
      case 'H':
        request.headers.push_back({"Host", value});
        break;
      case 'h':
        request.headers.push_back({"host", value});
        break;
      case 'O':
        request.headers.push_back({"Origin", value});
        break;
      case 'o':
        request.headers.push_back({"oRIGIN", value});
        break;
      default:
        request.headers.push_back({std::string(line), value});
    }
  }
  const auto response =
      studio::hud::route_request(request, port, fuzz_support::fake_hud_operations());
  if (response.status == "403 Forbidden") {
    return 0;
  }
  for (const auto& header : request.headers) {
    const std::string name = lower(header.name);
    if (name == "host") {
      FUZZ_CHECK(names_hud(header.value, port));
    } else if (name == "origin" && post) {
      FUZZ_CHECK(lower(header.value).starts_with("http://") &&
                 names_hud(std::string_view(header.value).substr(7), port));
    }
  }
  return 0;
}
