// The HTTP/1.1 server: a socket bound, then accept loops on every worker of
// the runtime, each waiting in the system's accept; each connection, one
// request and one reply, is served as far as it goes on the thread that
// accepted it, and what must wait (the rest of a request, a probe, a reply
// the client is slow to take) goes on in the runtime's io_context, run by
// the calling thread, with a request that may call a probe answered on a
// probe thread or from a shared run it waited for. A sweep ends the reads
// and writes past their time limits. At most 512 connections are served at
// once; past that the oldest one still waiting for its head makes room, or
// else the client is answered 503. What the requests are answered is the
// Service's (service.hpp): both the Web HUD and `metrics --listen` serve
// through serve().
#pragma once

#include "host_inspect/error.hpp"
#include "http/service.hpp"
#include "runtime/runtime.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>

namespace studio::http {

// A listening socket and the io_context it belongs to (which no thread runs:
// the workers take its connections with the system's own accept).
struct Listener {
  asio::io_context front{1};
  asio::ip::tcp::acceptor acceptor{front};
  std::uint16_t port = 0;  // the one bound: port 0 asks the system for a free one
};

// Binds `listener` to `endpoint` and listens (see open_listener in
// socket.hpp); the error is the system's own text, such as "Address already
// in use".
[[nodiscard]] host_inspect::Result<void> bind_listener(Listener& listener,
                                                       const asio::ip::tcp::endpoint& endpoint);

// Serves `service` on `listener`, forever, on the runtime's workers and the
// calling thread; `serving` is called once the server serves (the start-up
// lines). Never returns.
host_inspect::Error serve(Listener& listener, Service service, Runtime& runtime,
                          const std::function<void()>& serving);

}  // namespace studio::http
