// The download seam: one GET request, its response's head and body handed to
// the caller as they arrive. libcurl serves it on POSIX (https_curl.cpp,
// loaded at the first request), WinHTTP on Windows (https_winhttp.cpp).
#pragma once

#include "host_inspect/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace self_update {

// A client whose every request ends within its time limit.
struct HttpClient;
struct HttpClientDeleter {
  void operator()(HttpClient* client) const;
};
using HttpClientPtr = std::unique_ptr<HttpClient, HttpClientDeleter>;

[[nodiscard]] host_inspect::Result<HttpClientPtr> make_http_client(std::chrono::seconds time_limit);

// The final response's status line and announced length, before its body.
struct ResponseHead {
  int status = 0;
  std::string reason;                           // as the server wrote it; may be empty
  std::optional<std::uint64_t> content_length;  // when the response announces it
};

// What the caller does with a response: each returns false to stop the
// transfer at once.
struct ResponseHandler {
  std::function<bool(const ResponseHead&)> on_head;
  std::function<bool(std::string_view chunk)> on_chunk;
};

enum class TransferEnd {
  complete,     // the whole body arrived
  stopped,      // a handler returned false
  no_response,  // the request could not be sent, or no response head arrived
  body_failed,  // the body broke off (connection lost, time limit)
};

// How a transfer ended, and for a failed one, why: the client library's
// reason for a failed connection, TLS handshake or certificate, or the time
// limit that passed.
struct Transfer {
  TransferEnd end = TransferEnd::complete;
  std::string reason;
};

// Sends one GET request for `url` with no headers of its own choosing.
// Plain-HTTP requests (which the notice's URL rule allows only to this
// machine) never go through a proxy; HTTPS ones use the system's proxy
// settings. The error says that the platform's HTTP library itself cannot be
// had.
[[nodiscard]] host_inspect::Result<Transfer> http_get(HttpClient& client, const std::string& url,
                                                      const ResponseHandler& handler);

// The text of a time limit that passed: "the time limit of 120 s passed".
std::string time_limit_reason(std::chrono::seconds limit);

}  // namespace self_update
