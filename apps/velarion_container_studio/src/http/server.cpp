#include "http/server.hpp"

#include "host_inspect/peer_user.hpp"
#include "http/deadlines.hpp"
#include "http/probe_threads.hpp"
#include "http/socket.hpp"
#include "http/stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace studio::http {

namespace {

using asio::ip::tcp;

constexpr auto k_use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The whole request, from the accept to its last byte, must arrive within this.
constexpr auto k_request_time_limit = std::chrono::seconds(10);
// Its head (request line and headers) within this: a client that trickles a
// head holds its connection no longer.
constexpr auto k_head_time_limit = std::chrono::seconds(3);
// The reply must be taken by the client within this.
constexpr auto k_write_time_limit = std::chrono::seconds(10);
// The most connections served at once; a default descriptor limit of 1024
// leaves room for the probes' pipes beside them. Past it, a new connection
// takes the place of the oldest one still waiting for its head.
constexpr int k_connection_limit = 512;

// A pause before the main thread's accept loop starts again, should it end.
constexpr auto k_accept_restart_pause = std::chrono::seconds(1);
constexpr auto k_sweep_period = std::chrono::milliseconds(250);
// A pause after a failed accept, so that running out of descriptors does not
// turn the loop into a busy one.
constexpr auto k_accept_error_pause = std::chrono::milliseconds(20);

// What every connection of one server shares.
struct ServerContext {
  std::uint16_t port = 0;  // the one served on, for the replies' allowed origin
  Service service;
  RequestDeadlines deadlines;
  std::atomic<int> connections{0};  // open now
  std::string busy_reply;           // the answer past the connection limit
  ProbeThreads probe_threads;       // where requests that call probes are served
  // Where the shared probe runs are made: one thread for each run going on,
  // whatever the number of requests that wait for it (they hold none).
  ProbeThreads shared_runs;
  // Where the streamed replies' producers run, one thread each, beside the
  // probe threads' bound (k_stream_limit streams at most).
  ProbeThreads stream_threads;
};

// Why the client at `remote` of the connection to `local` may not change
// anything, or nothing when it runs as this server's user or an administrator.
std::optional<std::string> refuse_other_user(const tcp::endpoint& local,
                                             const tcp::endpoint& remote) {
  const auto ipv4 = [](const tcp::endpoint& endpoint) {
    return host_inspect::Ipv4Endpoint{endpoint.address().to_v4().to_bytes(), endpoint.port()};
  };
  auto checked = host_inspect::check_peer_is_own_user(ipv4(local), ipv4(remote));
  if (checked) {
    return std::nullopt;
  }
  return checked.error().message;
}

// What the client of `socket` may do: read always; change anything only when
// the server is not read-only and the client runs as the server's own user
// or as an administrator (asked only when a route would change something).
Access access_of(tcp::socket::native_handle_type socket, const ServerContext& server) {
  Access access;
  access.read_only = server.service.read_only;
  access.refuse_actor = [socket]() -> std::optional<std::string> {
    asio::error_code error;
    tcp::endpoint local;
    tcp::endpoint remote;
    connection_endpoints(socket, local, remote, error);
    if (error) {
      return "Forbidden: the connection's addresses cannot be read: " + error.message();
    }
    return refuse_other_user(local, remote);
  };
  return access;
}

// A request as far as it has been read.
struct PendingRequest {
  std::string bytes;
  RequestScan scan;
  bool continue_sent = false;
  Clock::time_point accepted = Clock::now();
  // The request of `bytes` once the reading is over, parsed once (see request_of).
  std::optional<std::optional<HttpRequest>> parsed;
};

// The request read, parsed on the first call: nothing when nothing was read
// or the request line holds fewer than two words.
const std::optional<HttpRequest>& request_of(PendingRequest& pending) {
  if (!pending.parsed) {
    pending.parsed.emplace(pending.bytes.empty() ? std::nullopt
                                                 : parse_request(pending.bytes, pending.scan));
  }
  return *pending.parsed;
}

// A place among the connections that the server holds at once; given back
// when the connection ends.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::atomic<int>& open) : m_open(&open) { ++open; }
  ConnectionSlot(ConnectionSlot&& other) noexcept : m_open(std::exchange(other.m_open, nullptr)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (m_open != nullptr) {
      --*m_open;
    }
  }

 private:
  std::atomic<int>* m_open;
};

bool would_block(const asio::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// A connection just accepted, before anything waits on it: read and written
// at once with the system's calls, so that a connection served on the spot
// never touches the io_context (registering each socket with its reactor,
// and the reactor's wake-ups that follow, cost more than the request).
struct AcceptedSocket {
  tcp::socket::native_handle_type handle;
  bool owned = true;  // closed with this, unless handed to an asio socket

  explicit AcceptedSocket(tcp::socket::native_handle_type accepted) : handle(accepted) {}
  AcceptedSocket(const AcceptedSocket&) = delete;
  AcceptedSocket& operator=(const AcceptedSocket&) = delete;
  ~AcceptedSocket() {
    if (owned) {
      close_socket(handle);
    }
  }
  std::size_t read_some(asio::mutable_buffer buffer, asio::error_code& error) {
    return receive_now(handle, buffer, error);
  }
  std::size_t write_some(asio::const_buffer buffer, asio::error_code& error) {
    return send_now(handle, buffer, error);
  }
  tcp::socket::native_handle_type native_handle() const { return handle; }
};

// Writes what the socket takes now of `reply` and drops that from it. True
// when the writing is over: all written, or failed (an error, or a write
// that takes nothing, ends it silently).
template <class Socket>
bool write_now(Socket& socket, std::string_view& reply) {
  asio::error_code error;
  while (!reply.empty()) {
    const std::size_t count = socket.write_some(asio::buffer(reply), error);
    if (would_block(error)) {
      return false;
    }
    if (error || count == 0) {
      return true;
    }
    reply.remove_prefix(count);
  }
  return true;
}

// How many more bytes the request may take: up to one past the head limit
// while the head is open (so that a head too long shows), then its body.
std::size_t still_wanted(const PendingRequest& request) {
  const std::size_t filled = request.bytes.size();
  if (request.scan.head_size == 0) {
    return k_head_limit + 1 - filled;
  }
  const std::uint64_t whole = request.scan.head_size + request.scan.body_length;
  return whole > filled ? whole - filled : 0;
}

// Reads what has arrived, without waiting. True when the reading is over:
// the request is whole or refused, or the peer stopped sending (end of
// stream or an error); false when more must be waited for. A client that
// waits for "100 Continue" before its body is sent it here.
template <class Socket>
bool read_arrived(Socket& socket, PendingRequest& request) {
  constexpr std::size_t k_chunk = 16 * 1024;
  asio::error_code error;
  for (;;) {
    request.scan = scan_request(request.bytes);
    if (request.scan.state != RequestScan::State::partial) {
      return true;
    }
    if (request.scan.expects_continue && !request.continue_sent) {
      request.continue_sent = true;
      std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)write_now(socket, interim);
    }
    const std::size_t filled = request.bytes.size();
    request.bytes.resize(filled + std::min(k_chunk, still_wanted(request)));
    const std::size_t count = socket.read_some(
        asio::buffer(request.bytes.data() + filled, request.bytes.size() - filled), error);
    request.bytes.resize(filled + (error ? 0 : count));
    if (would_block(error)) {
      return false;
    }
    if (error || count == 0) {
      return true;
    }
  }
}

// The reply to what was read, if any. Nothing read, or a request line of
// fewer than two words, gets none (also when the rest would be refused); a
// request refused by its head gets the refusal; one that ended before it
// was whole (the peer stopped, or its time limit ended it) a 400, so that
// nothing acts on half a request. A streamed reply's producer goes to
// `stream` (its head is what is returned).
std::optional<std::string> reply_to(PendingRequest& pending, const ServerContext& server,
                                    const Access& access, StreamProducer* stream = nullptr) {
  const RequestScan& scan = pending.scan;
  const auto& request = request_of(pending);
  if (!request) {
    return std::nullopt;
  }
  if (scan.state == RequestScan::State::refused) {
    return serialize_response(error_response(scan.status, scan.reason), server.port,
                              server.service.cross_origin);
  }
  if (scan.state != RequestScan::State::whole) {
    const std::string reason =
        scan.head_size == 0
            ? "The request ended before its head was whole (a head must arrive within " +
                  std::to_string(k_head_time_limit.count()) + " seconds)"
            : "The request ended before it was whole (a request must arrive within " +
                  std::to_string(k_request_time_limit.count()) + " seconds)";
    return serialize_response(error_response("400 Bad Request", reason), server.port,
                              server.service.cross_origin);
  }
  HttpResponse response = server.service.respond(*request, server.port, access);
  std::string reply = serialize_response(response, server.port, server.service.cross_origin);
  if (stream != nullptr) {
    *stream = std::move(response.stream);
  }
  return reply;
}

// Sends the end of the stream after the reply.
void close(tcp::socket& socket) {
  asio::error_code ignored;
  socket.close(ignored);
}

// Writes the rest of `reply`, within the write time limit.
asio::awaitable<void> write_reply(tcp::socket& socket, std::string reply, ServerContext& server) {
  const ScopedDeadline deadline(server.deadlines, socket.native_handle(), k_write_time_limit,
                                DeadlineEnds::connection);
  std::string_view rest = reply;
  while (!write_now(socket, rest)) {
    const auto [error] = co_await socket.async_wait(tcp::socket::wait_write, k_use_tuple);
    if (error) {
      co_return;
    }
  }
}

// Whether serving `request` may run a probe. What is refused is served
// without one all the same.
bool calls_probe(PendingRequest& pending, const ServerContext& server) {
  if (pending.scan.state != RequestScan::State::whole) {
    return false;
  }
  const auto& request = request_of(pending);
  return request.has_value() && server.service.calls_probe(*request);
}

// The reply that `work` makes, made on a probe thread while the coroutine
// waits: a probe that waits long (a container client that hangs
// until its time limit, or a shared run that does) holds no worker, so the
// workers go on serving the page, the ports and every other request. Where
// no thread can be started the work is done here.
asio::awaitable<std::optional<std::string>> on_a_probe_thread(
    ProbeThreads& threads, std::function<std::optional<std::string>()> work) {
  using Reply = std::optional<std::string>;
  const auto executor = co_await asio::this_coro::executor;
  const auto guarded = [work = std::move(work)]() -> Reply {
    try {
      return work();
    } catch (...) {
      return std::nullopt;
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Reply)>(
      [&guarded, &threads, executor](auto handler) {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        const auto done = [resume, executor](Reply reply) {
          asio::post(executor,
                     [resume, reply = std::move(reply)]() mutable { (*resume)(std::move(reply)); });
        };
        if (!run_on_probe_thread(threads, [guarded, done] { done(guarded()); })) {
          done(guarded());
        }
      },
      asio::use_awaitable);
}

// Waits, without holding a thread, for the shared probe run that `request`
// is answered from (Service::await_probe): the run's end resumes the
// coroutine on its own executor. Nothing when the request waits for no
// shared run; else when the run whose answer it takes began, or nothing
// when the run failed.
asio::awaitable<std::optional<std::optional<Clock::time_point>>> wait_for_shared_run(
    ServerContext& server, const HttpRequest& request, Clock::time_point arrived) {
  const auto executor = co_await asio::this_coro::executor;
  using Waited = std::optional<std::optional<Clock::time_point>>;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Waited)>(
      [&server, &request, arrived, executor](auto handler) {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        const auto done = [resume, executor](Waited waited) {
          asio::post(executor, [resume, waited]() mutable { (*resume)(waited); });
        };
        const RunElsewhere run_elsewhere = [&server](std::function<void()> job) {
          return run_on_probe_thread(server.shared_runs, std::move(job));
        };
        const bool waits =
            server.service.await_probe &&
            server.service.await_probe(
                request, server.port, arrived, run_elsewhere,
                [done](std::optional<Clock::time_point> began) { done(Waited(began)); });
        if (!waits) {
          done(std::nullopt);
        }
      },
      asio::use_awaitable);
}

// The reply to a request that calls a probe. One answered from a shared run
// waits for the run without a thread and is then answered here, from the
// run's answer; any other (or one whose run failed) on a probe thread.
asio::awaitable<std::optional<std::string>> reply_with_probe(tcp::socket& socket,
                                                             PendingRequest& pending,
                                                             ServerContext& server,
                                                             StreamProducer* stream) {
  const Clock::time_point arrived = Clock::now();
  const auto waited = co_await wait_for_shared_run(server, *request_of(pending), arrived);
  const bool answered = waited.has_value() && waited->has_value();
  const auto reply = [&socket, &pending, &server, stream, since = answered ? **waited : arrived] {
    const ArrivalScope arrival(since);
    return reply_to(pending, server, access_of(socket.native_handle(), server), stream);
  };
  if (answered) {
    co_return reply();
  }
  co_return co_await on_a_probe_thread(server.probe_threads, reply);
}

// The rest of a connection whose request or reply could not be moved at
// once: it waits for the request (until its time limit), serves it, writes
// the reply, and closes. Nothing thrown here leaves the task: a fault in one
// request ends that connection.
asio::awaitable<void> finish_connection(tcp::socket socket, std::unique_ptr<PendingRequest> pending,
                                        ServerContext& server,
                                        [[maybe_unused]] ConnectionSlot slot) {
  try {
    // The head within its limit, then the rest within the request's.
    for (bool over = false; !over;) {
      const bool head_pending = pending->scan.head_size == 0;
      const auto limit = (head_pending ? k_head_time_limit : k_request_time_limit) -
                         (Clock::now() - pending->accepted);
      const ScopedDeadline deadline(server.deadlines, socket.native_handle(), limit,
                                    DeadlineEnds::reading, head_pending);
      while (!(over = read_arrived(socket, *pending))) {
        if (head_pending && pending->scan.head_size != 0) {
          break;
        }
        const auto [error] = co_await socket.async_wait(tcp::socket::wait_read, k_use_tuple);
        if (error) {
          over = true;
          break;
        }
      }
    }
    std::optional<std::string> reply;
    StreamProducer stream;  // only routes that call probes stream
    if (calls_probe(*pending, server)) {
      reply = co_await reply_with_probe(socket, *pending, server, &stream);
    } else {
      reply = reply_to(*pending, server, access_of(socket.native_handle(), server));
    }
    pending.reset();
    if (reply && stream) {
      const StreamServer streaming{server.deadlines, server.stream_threads, server.port,
                                   server.service.cross_origin, k_write_time_limit};
      co_await serve_stream(socket, std::move(*reply), std::move(stream), streaming);
    } else if (reply) {
      co_await write_reply(socket, std::move(*reply), server);
    }
    close(socket);
  } catch (...) {
    // The connection closes with the socket.
  }
}

asio::awaitable<void> finish_reply(tcp::socket socket, std::string reply, std::size_t written,
                                   ServerContext& server, [[maybe_unused]] ConnectionSlot slot) {
  try {
    reply.erase(0, written);
    co_await write_reply(socket, std::move(reply), server);
    close(socket);
  } catch (...) {
  }
}

// `accepted` as a socket of `io`, to be waited on; nothing (and the
// connection closed) when the io_context does not take it.
std::optional<tcp::socket> adopt(AcceptedSocket& accepted, asio::io_context& io,
                                 const tcp::endpoint::protocol_type& protocol) {
  tcp::socket socket(io);
  asio::error_code error;
  socket.assign(protocol, accepted.handle, error);
  if (error) {
    return std::nullopt;
  }
  accepted.owned = false;
  socket.non_blocking(true, error);
  if (error) {
    return std::nullopt;
  }
  return socket;
}

// Serves an accepted connection as far as it goes without waiting: most
// requests have arrived by the accept and most replies fit the socket's
// buffer, and those are served on the accepting thread. A connection that
// must wait, or whose request calls a probe, goes on as a task of its own
// in `io`. Past the connection limit the oldest connection still waiting
// for its head is ended to make room, and where none waits the new one is
// answered `busy_reply` at once.
void serve_accepted(AcceptedSocket& accepted, ServerContext& server, asio::io_context& io,
                    const tcp::endpoint::protocol_type& protocol) {
  if (server.connections.load() >= k_connection_limit &&
      !end_oldest_waiting_head(server.deadlines)) {
    std::string_view busy = server.busy_reply;
    (void)write_now(accepted, busy);
    return;
  }
  ConnectionSlot slot(server.connections);
  auto pending = std::make_unique<PendingRequest>();
  const bool arrived = read_arrived(accepted, *pending);
  if (!arrived || calls_probe(*pending, server)) {
    if (auto socket = adopt(accepted, io, protocol)) {
      asio::co_spawn(
          io, finish_connection(std::move(*socket), std::move(pending), server, std::move(slot)),
          asio::detached);
    }
    return;
  }
  auto reply = reply_to(*pending, server, access_of(accepted.handle, server));
  pending.reset();
  if (!reply) {
    return;
  }
  std::string_view rest = *reply;
  if (!write_now(accepted, rest)) {
    const std::size_t written = reply->size() - rest.size();
    if (auto socket = adopt(accepted, io, protocol)) {
      asio::co_spawn(
          io, finish_reply(std::move(*socket), std::move(*reply), written, server, std::move(slot)),
          asio::detached);
    }
  }
}

// Takes connections for ever on this thread, each into a socket of `io`,
// and serves each (see serve_accepted). The threads that run this all wait
// in the system's accept on the one listening socket, and each connection
// wakes one of them: nothing is handed from thread to thread for the
// connections served at once. An accept error is dropped after a short
// pause; nothing thrown in serving one connection ends the loop.
[[noreturn]] void accept_and_serve(tcp::acceptor& listener, asio::io_context& io,
                                   ServerContext& server) {
  asio::error_code error;
  const auto protocol = listener.local_endpoint(error).protocol();
  for (;;) {
    const auto accepted = accept_next(listener);
    if (!accepted) {
      std::this_thread::sleep_for(k_accept_error_pause);
      continue;
    }
    try {
      AcceptedSocket socket{*accepted};
      serve_accepted(socket, server, io, protocol);
    } catch (...) {
      // The connection closes with the socket.
    }
  }
}

// Ends, every quarter of a second, the reads and writes that ran past their
// time limit: a timer of the runtime, whose thread only ever waits for
// sockets (the requests that run probes do so on probe threads), so that
// the limits hold however busy the probes are.
asio::awaitable<void> sweep_overdue_requests(RequestDeadlines& deadlines) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(k_sweep_period);
    (void)co_await timer.async_wait(k_use_tuple);
    interrupt_overdue(deadlines, Clock::now());
  }
}

// The runtime's workers take the connections (accept_and_serve), one loop
// each; the calling thread runs the runtime's io_context, which carries the
// connections that must wait (for their request, for a probe's answer, for
// the client to take the reply) and the sweep. Should its run end on a
// fault it did not catch, it starts again after a pause, never in a busy
// loop. (Accept loops of asio's own, each connection's completion handed to
// a thread of the io_context, held GET / below nginx's rate:
// bench/README.md, "How the HUD got there".)
[[noreturn]] void run_loops(tcp::acceptor& listener, ServerContext& server, Runtime& runtime) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, runtime.workers.size()); ++i) {
    asio::post(runtime.io,
               [&listener, &runtime, &server] { accept_and_serve(listener, runtime.io, server); });
  }
  for (;;) {
    asio::co_spawn(runtime.io, sweep_overdue_requests(server.deadlines), asio::detached);
    try {
      runtime.io.run();
    } catch (...) {
    }
    std::this_thread::sleep_for(k_accept_restart_pause);
    runtime.io.restart();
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
  server.busy_reply =
      serialize_response(error_response("503 Service Unavailable",
                                        "The " + std::string(service.name) + " is serving " +
                                            std::to_string(k_connection_limit) +
                                            " connections, its most at once; try again shortly"),
                         listener.port);
  server.service = std::move(service);
  server.shared_runs.kept = 2;
  server.stream_threads.kept = 0;
  server.stream_threads.most = static_cast<std::size_t>(k_stream_limit);
  serving();
  run_loops(listener.acceptor, server, runtime);
}

}  // namespace studio::http
