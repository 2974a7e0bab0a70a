// Reading one HTTP/1.1 request off a connection: when enough has arrived,
// what must be refused before it is served, and the request line, headers and
// body of what did arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio::http {

// The most a request head may hold (request line, headers and the blank
// line): browsers send up to about 16 KB of cookies and more.
inline constexpr std::size_t k_head_limit = 32 * 1024;
// The most a request body may hold; the HUD's own bodies are a few hundred bytes.
inline constexpr std::size_t k_body_limit = 64 * 1024;

struct HttpHeader {
  std::string name;   // as sent
  std::string value;  // without the white space around it
};

struct HttpRequest {
  std::string method;
  std::string path;
  std::string body;  // the Content-Length bytes after the head
  std::vector<HttpHeader> headers;
};

// What the bytes read so far of a request amount to. The head ends at its
// first empty line; a line may end in CRLF or in a bare LF alike.
struct RequestScan {
  enum class State {
    partial,  // more must be read
    whole,    // head and body are here
    refused,  // answer `status` with `reason`, whatever else arrives
  };
  State state = State::partial;
  std::size_t head_size = 0;  // up to and including the empty line; 0 until it is here
  std::uint64_t body_length = 0;
  // The head is whole and asks for "100 Continue" before the client sends its body.
  bool expects_continue = false;
  std::string_view status;
  std::string reason;
};

// Scans `received`, the bytes read so far: a head longer than k_head_limit is
// 431, a Content-Length above k_body_limit 413, a Transfer-Encoding 501, an
// Expect other than 100-continue 417; a header line that is folded, holds no
// colon or has white space before its colon, or Content-Length values that
// are no number or disagree, are 400.
RequestScan scan_request(std::string_view received);

// The request in `bytes`, decoded as UTF-8 with U+FFFD for invalid sequences:
// the request line, the header lines up to the first empty line and, when
// `scan` found the head, the body of its length (what there is of it).
// Nothing when the request line holds fewer than two words (method and path):
// such a request gets no reply.
std::optional<HttpRequest> parse_request(std::string_view bytes, const RequestScan& scan);

// parse_request with the scan of `bytes` itself.
std::optional<HttpRequest> parse_request(std::string_view bytes);

// The values of the headers named `name` (ASCII letters in any case), in order.
std::vector<std::string_view> header_values(const HttpRequest& request, std::string_view name);

}  // namespace studio::http
