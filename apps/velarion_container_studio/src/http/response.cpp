#include "http/response.hpp"

#include "host_inspect/json.hpp"

#include <fmt/format.h>

namespace studio::http {

HttpResponse json_response(std::string_view status, std::string body) {
  return HttpResponse{status, k_json, std::move(body)};
}

HttpResponse error_response(std::string_view status, std::string message) {
  host_inspect::JsonObject error = host_inspect::JsonObject::object();
  error["error"] = std::move(message);
  return json_response(status, host_inspect::write_compact(error));
}

std::string serialize_response(const HttpResponse& response, std::uint16_t port) {
  return fmt::format(
      "HTTP/1.1 {}\r\n"
      "Content-Type: {}\r\n"
      "Content-Length: {}\r\n"
      "Access-Control-Allow-Origin: http://localhost:{}\r\n"
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
      "Connection: close\r\n"
      "X-Frame-Options: DENY\r\n"
      "Content-Security-Policy: frame-ancestors 'none'\r\n"
      "\r\n"
      "{}",
      response.status, response.content_type, response.body.size(), port, response.body);
}

}  // namespace studio::http
