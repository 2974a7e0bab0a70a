// Whether a listening port answers: a TCP connection that is accepted and
// not closed at once, or an HTTP GET answered with a status below 500. For
// `wait`, where a socket that listens is not yet a server that serves.
#pragma once

#include "host_inspect/records.hpp"

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace studio {

// How long a connection must stay open, with nothing read from it, to count
// as kept: a container engine's forwarder that finds no server behind it
// closes or resets the connection within a few milliseconds.
inline constexpr std::chrono::milliseconds k_kept_connection_window{40};

// What to ask: a connection alone, or a GET of `http_path` ("/health").
struct AnswerCheck {
  std::optional<std::string> http_path;
};

struct PortAnswer {
  bool ready = false;
  std::optional<int> http_status;  // the status line's code, when a GET was answered
  std::string why_not;             // when not ready: what happened, for the wait's failure
};

// The address to connect to for a listener on `local_addr` ("0.0.0.0:80",
// "[::]:80", "[fe80::1%eth0]:80", "127.0.0.1:80"): the address itself, or the
// loopback address of its family for a wildcard; nothing when it cannot be read.
std::optional<asio::ip::tcp::endpoint> answer_endpoint(std::string_view local_addr,
                                                       std::uint16_t port);

// The status code of an HTTP status line at the start of `reply`
// ("HTTP/1.1 503 Service Unavailable\r\n…" gives 503), or nothing while
// it is not whole or when it is no status line.
std::optional<int> http_status_of(std::string_view reply);

// Connects to `listener`'s address and port and asks `check`'s question,
// waiting until `deadline` at most: for a connection, ready when it is
// accepted and then neither closed nor reset within
// k_kept_connection_window (or something is read from it); for a GET,
// ready when the status is below 500.
PortAnswer ask_port(const host_inspect::ListeningPort& listener, const AnswerCheck& check,
                    std::chrono::steady_clock::time_point deadline);

}  // namespace studio
