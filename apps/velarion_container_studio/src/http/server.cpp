#include "http/server.hpp"

#include "http/connection.hpp"
#include "http/deadlines.hpp"
#include "http/socket.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace studio::http {

namespace {

using asio::ip::tcp;

constexpr auto k_use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// A pause before the main thread's accept loop starts again, should it end.
constexpr auto k_accept_restart_pause = std::chrono::seconds(1);
constexpr auto k_sweep_period = std::chrono::milliseconds(250);
// A pause after a failed accept, so that running out of descriptors does not
// turn the loop into a busy one.
constexpr auto k_accept_error_pause = std::chrono::milliseconds(20);

// Accepts connections for ever, each into a socket of `workers`, and serves
// each (see serve_accepted). An accept error is dropped after a short pause;
// nothing thrown in serving one connection ends the loop.
asio::awaitable<void> accept_and_serve(tcp::acceptor& acceptor, asio::io_context& workers,
                                       ServerContext& server) {
  const asio::any_io_executor executor = workers.get_executor();
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(executor, k_use_tuple);
    if (error) {
      asio::steady_timer pause(co_await asio::this_coro::executor, k_accept_error_pause);
      (void)co_await pause.async_wait(k_use_tuple);
      continue;
    }
    try {
      serve_accepted(std::move(socket), server);
    } catch (...) {
      // The connection closes with the socket.
    }
  }
}

// Ends, every quarter of a second, the reads that ran past their time limit.
// On a thread of its own: the workers may all be busy in probes, and the
// limit must hold all the same.
void sweep_overdue_requests(const std::stop_token& stop, RequestDeadlines& deadlines) {
  while (!stop.stop_requested()) {
    std::this_thread::sleep_for(k_sweep_period);
    interrupt_overdue(deadlines, Clock::now());
  }
}

// Starts the sweep of overdue requests, on a thread of its own.
host_inspect::Result<std::jthread> start_sweeper(ServerContext& server) {
  try {
    return std::jthread(sweep_overdue_requests, std::ref(server.deadlines));
  } catch (const std::system_error& e) {
    return host_inspect::fail(fmt::format("Failed to start the request time limit: {}", e.what()));
  }
}

// One accept loop per worker thread, each on an acceptor of its own (one
// asio object is not to be used from two threads at once) sharing the
// listening socket: a worker that is free accepts, and serves what is ready
// at once. The main thread runs a loop of its own outside the workers'
// io_context (run_front_loop), so that the page is answered and connections
// are accepted (and their time limits start) however busy the workers are.
// (A loop on the main thread that handed every connection to a worker held
// GET / far below nginx's rate: bench/README.md, "How the HUD got there".)
// Where the platform cannot wait on copies of the socket, the main thread's
// loop is the only one. The copies must live as long as the server.
std::vector<std::unique_ptr<tcp::acceptor>> start_worker_loops(tcp::acceptor& acceptor,
                                                               ServerContext& server,
                                                               Runtime& runtime) {
  std::vector<std::unique_ptr<tcp::acceptor>> copies;
  while (copies.size() < runtime.workers.size()) {
    auto copy = std::make_unique<tcp::acceptor>(runtime.io);
    if (!share_listener(acceptor, *copy)) {
      break;
    }
    copies.push_back(std::move(copy));
  }
  for (auto& copy : copies) {
    asio::co_spawn(runtime.io, accept_and_serve(*copy, runtime.io, server), asio::detached);
  }
  return copies;
}

// The main thread's accept loop, for ever. It only ends on a fault it did
// not catch: it starts again after a pause, never in a busy loop.
[[noreturn]] void run_front_loop(tcp::acceptor& acceptor, asio::io_context& front,
                                 ServerContext& server, Runtime& runtime) {
  for (;;) {
    asio::co_spawn(front, accept_and_serve(acceptor, runtime.io, server), asio::detached);
    front.run();
    std::this_thread::sleep_for(k_accept_restart_pause);
    front.restart();
  }
}

}  // namespace

host_inspect::Result<void> bind_listener(Listener& listener, const tcp::endpoint& endpoint) {
  if (auto opened = open_listener(listener.acceptor, endpoint); !opened) {
    return opened;
  }
  // Port 0 asks the system for a free port; the server's addresses name the one it got.
  asio::error_code error;
  listener.port = listener.acceptor.local_endpoint(error).port();
  return {};
}

host_inspect::Error serve(Listener& listener, Service service, Runtime& runtime,
                          const std::function<void()>& serving) {
  ServerContext server;
  server.port = listener.port;
  server.busy_reply = serialize_response(
      error_response("503 Service Unavailable",
                     fmt::format("The {} is serving {} connections, its most at once; try "
                                 "again shortly",
                                 service.name, k_connection_limit)),
      listener.port);
  server.service = std::move(service);
  auto sweeper = start_sweeper(server);
  if (!sweeper) {
    return sweeper.error();
  }
  const auto copies = start_worker_loops(listener.acceptor, server, runtime);
  serving();
  run_front_loop(listener.acceptor, listener.front, server, runtime);
}

}  // namespace studio::http
