// One connection of the HTTP server, from its accept to its close: the
// request read as it arrives, the reply made (on a probe thread when the
// request may call a probe) and written, each within its time limit. One
// request and one reply per connection.
#pragma once

#include "http/deadlines.hpp"
#include "http/probe_threads.hpp"
#include "http/service.hpp"

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace studio::http {

// The whole request, from the accept to its last byte, must arrive within this.
inline constexpr auto k_request_time_limit = std::chrono::seconds(10);
// The reply must be taken by the client within this.
inline constexpr auto k_write_time_limit = std::chrono::seconds(10);
// The most connections served at once; a default descriptor limit of 1024
// leaves room for the probes' pipes beside them.
inline constexpr int k_connection_limit = 512;

// What every connection of one server shares.
struct ServerContext {
  std::uint16_t port = 0;  // the one served on, for the replies' allowed origin
  Service service;
  RequestDeadlines deadlines;
  std::atomic<int> connections{0};  // open now
  std::string busy_reply;           // the answer past the connection limit
  ProbeThreads probe_threads;       // where requests that call probes are served
};

// Serves an accepted connection as far as it goes without waiting: most
// requests have arrived by the accept and most replies fit the socket's
// buffer, and those are served on the accepting thread. A connection that
// must wait, or whose request calls a probe, goes on as a task of its own
// on the socket's executor (the workers'). Past the connection limit the
// connection is answered `busy_reply` at once.
void serve_accepted(asio::ip::tcp::socket socket, ServerContext& server);

}  // namespace studio::http
