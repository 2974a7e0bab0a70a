// Reading one HTTP/1.1 request off a connection: when enough has arrived, and
// the request line, headers and body of what did.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio::ui {

// The most a request may hold, head and body together; bytes beyond it are never read.
inline constexpr std::size_t k_request_limit = 8192;

struct HttpHeader {
  std::string name;   // as sent
  std::string value;  // without the white space around it
};

struct HttpRequest {
  std::string method;
  std::string path;
  std::string body;  // everything after the blank line
  std::vector<HttpHeader> headers;
};

// Whether `received`, the bytes read so far, holds a whole request: a head
// ended by a blank line (CRLF CRLF, or two bare line feeds) and as many bytes
// after it as its Content-Length header says (none without one).
bool request_complete(std::string_view received);

// The request in `bytes`, decoded as UTF-8 with U+FFFD for invalid sequences.
// The head runs up to the first CRLF CRLF (the whole text when there is none)
// and the body is all that follows it. Nothing when the request line holds
// fewer than two words (method and path): such a request gets no reply.
std::optional<HttpRequest> parse_request(std::string_view bytes);

// The values of the headers named `name` (ASCII letters in any case), in order.
std::vector<std::string_view> header_values(const HttpRequest& request, std::string_view name);

}  // namespace studio::ui
