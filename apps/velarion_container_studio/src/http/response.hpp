// One reply of the HTTP server: its status, content type and body, and the
// reply as it goes on the wire with the headers that every reply carries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace studio::http {

class StreamSink;
// Makes the body of a streamed reply (stream.hpp): it returns when it has
// nothing more to send, or when the sink says the client went.
using StreamProducer = std::function<void(const StreamSink&)>;

struct HttpResponse {
  std::string_view status;  // "200 OK"
  std::string_view content_type;
  std::string body;
  std::string_view allow = {};  // the Allow header of a 405 ("GET, HEAD"); empty for none
  bool omit_body = false;       // a reply to HEAD: the body's length is told, the body is not sent
  // A body made while it is sent, in place of `body`: the head then tells no
  // length (the body ends with the connection) and forbids caching.
  StreamProducer stream = {};
};

inline constexpr std::string_view k_ok = "200 OK";
inline constexpr std::string_view k_bad_request = "400 Bad Request";
inline constexpr std::string_view k_forbidden = "403 Forbidden";
inline constexpr std::string_view k_not_found = "404 Not Found";
inline constexpr std::string_view k_method_not_allowed = "405 Method Not Allowed";
inline constexpr std::string_view k_server_error = "500 Internal Server Error";

inline constexpr std::string_view k_json = "application/json";
inline constexpr std::string_view k_plain = "text/plain";

// A JSON reply of `body`, a JSON text.
HttpResponse json_response(std::string_view status, std::string body);

// A JSON reply of the error object {"error": message}.
HttpResponse error_response(std::string_view status, std::string message);

// The whole reply: status line, the six fixed headers in their order (the
// allowed origin is the server's own, http://localhost:`port`), then the two
// that forbid framing the server's pages in another page, blank line, body.
// Without `cross_origin` the three Access-Control headers are left out (a
// server that no web page is meant to call); an `allow` goes after
// Content-Length. A streamed reply's head has Cache-Control: no-store in
// place of Content-Length, and no body.
std::string serialize_response(const HttpResponse& response, std::uint16_t port,
                               bool cross_origin = true);

}  // namespace studio::http
