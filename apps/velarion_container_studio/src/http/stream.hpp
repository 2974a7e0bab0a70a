// A reply whose body is made while it is sent (server-sent events, a log
// that follows): the head goes at once, then what the route's producer
// hands its StreamSink, for as long as the producer has more and the client
// stays. The producer runs on a probe thread, under a cancel flag that is
// set when the client goes, so that its engine request or child process
// ends with the stream; the connection waits for it before it closes.
#pragma once

#include "http/deadlines.hpp"
#include "http/probe_threads.hpp"
#include "http/response.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace studio::http {

struct StreamState;

// Where a producer writes: the bytes go to the client in order.
class StreamSink {
 public:
  explicit StreamSink(std::shared_ptr<StreamState> state) : m_state(std::move(state)) {}

  // Queues `bytes` for the client; waits while much is queued. False once
  // the stream is over (the client went, or took nothing for the write time
  // limit): the producer should return then.
  bool send(std::string_view bytes) const;

 private:
  std::shared_ptr<StreamState> m_state;
};

// How many streams the process serves at once; past it, a stream is
// answered 503 with the error object.
inline constexpr int k_stream_limit = 32;

// What a stream takes of its server.
struct StreamServer {
  RequestDeadlines& deadlines;  // a write that waits is registered here
  ProbeThreads& threads;        // where the producer runs
  std::uint16_t port;           // for the refusal past k_stream_limit
  bool cross_origin;
  Clock::duration write_limit;  // the longest a write may make no progress
};

// Writes `head` (the streamed response's head, serialized) and then what
// `producer` makes, on `socket`, until the producer returns or the client
// goes (its end of the connection closes, or a write makes no progress for
// the write limit: the sweep of `deadlines` ends it). Returns once the
// producer has returned; the caller closes the socket.
asio::awaitable<void> serve_stream(asio::ip::tcp::socket& socket, std::string head,
                                   StreamProducer producer, const StreamServer& server);

// One server-sent event: `event: NAME` (none for an empty name) and one
// `data:` line of `data`, which must hold no line break, then a blank line.
std::string server_sent_event(std::string_view name, std::string_view data);

}  // namespace studio::http
