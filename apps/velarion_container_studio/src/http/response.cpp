/*
 * Builds replies and writes them out as HTTP/1.1 text. The fixed header block ends with the blank
 * line, so every optional header has to be appended before it.
 */
#include "http/response.hpp"

#include "host_inspect/json.hpp"

#include <string>

namespace studio::http {

HttpResponse json_response(std::string_view status, std::string body) {
  return HttpResponse{status, k_json, std::move(body)};
}

HttpResponse error_response(std::string_view status, std::string message) {
  // The JSON writer escapes quotes and line breaks in the message, which pasting it into a text
  // would not.
  host_inspect::JsonObject error = host_inspect::JsonObject::object();
  error["error"] = std::move(message);
  return json_response(status, host_inspect::write_compact(error));
}

std::string serialize_response(const HttpResponse& response, std::uint16_t port,
                               bool cross_origin) {
  // Taken from the body even when `omit_body` is set, so a HEAD reply tells the length GET would
  // send.
  const std::string length = std::to_string(response.body.size());
  const std::string origin = std::to_string(port);
  constexpr std::string_view k_cross_origin =
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type, Authorization\r\n";
  constexpr std::string_view k_fixed =
      "Connection: close\r\n"
      "X-Frame-Options: DENY\r\n"
      "Content-Security-Policy: frame-ancestors 'none'\r\n"
      "\r\n";
  std::string reply;
  reply.reserve(256 + k_fixed.size() + response.content_type.size() + response.body.size());
  reply.append("HTTP/1.1 ").append(response.status).append("\r\nContent-Type: ");
  reply.append(response.content_type);
  if (response.stream) {
    reply.append("\r\nCache-Control: no-store");
  } else {
    reply.append("\r\nContent-Length: ").append(length);
  }
  if (!response.allow.empty()) {
    // Each optional header brings the line break that ends the line before it.
    reply.append("\r\nAllow: ").append(response.allow);
  }
  if (cross_origin) {
    reply.append("\r\nAccess-Control-Allow-Origin: http://localhost:").append(origin);
    reply.append("\r\n").append(k_cross_origin);
  } else {
    // Both branches end the current line, so the fixed block starts on a new one.
    reply.append("\r\n");
  }
  reply.append(k_fixed);
  if (!response.omit_body && !response.stream) {
    reply.append(response.body);
  }
  return reply;
}

}  // namespace studio::http
