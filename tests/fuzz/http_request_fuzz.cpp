// The bytes a client sends the Web HUD, at most as many as it reads: when
// the request counts as whole or refused, and the request line, headers and
// body read from it.
#include "fuzz_support.hpp"
#include "http/request.hpp"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using State = studio::http::RequestScan::State;
  const std::string_view bytes = fuzz_support::as_text(
      data, std::min(size, studio::http::k_head_limit + studio::http::k_body_limit));
  // The server reads until the request is whole or refused: once it is, more
  // bytes must not make it unfinished again, nor change a refusal.
  const auto scan = studio::http::scan_request(bytes);
  for (const std::size_t cut : {bytes.size() / 2, bytes.size() * 3 / 4}) {
    const auto earlier = studio::http::scan_request(bytes.substr(0, cut));
    if (earlier.state == State::whole) {
      FUZZ_CHECK(scan.state == State::whole && scan.head_size == earlier.head_size);
    }
    if (earlier.state == State::refused) {
      FUZZ_CHECK(scan.state == State::refused && scan.status == earlier.status);
    }
  }
  FUZZ_CHECK(scan.head_size <= studio::http::k_head_limit);
  FUZZ_CHECK(scan.body_length <= studio::http::k_body_limit);
  const auto request = studio::http::parse_request(bytes, scan);
  if (!request) {
    return 0;
  }
  FUZZ_CHECK(!request->method.empty() && !request->path.empty());
  FUZZ_CHECK(fuzz_support::is_utf8(request->method) && fuzz_support::is_utf8(request->path) &&
             fuzz_support::is_utf8(request->body));
  for (const auto& header : request->headers) {
    FUZZ_CHECK(header.name.find_first_of(":\n") == std::string::npos);
    FUZZ_CHECK(header.value.find('\n') == std::string::npos);
    FUZZ_CHECK(fuzz_support::is_utf8(header.name) && fuzz_support::is_utf8(header.value));
  }
  return 0;
}
