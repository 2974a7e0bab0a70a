#include "ui/hud_server.hpp"

#include "dispatch.hpp"
#include "host_inspect/console.hpp"
#include "host_inspect/containers.hpp"
#include "host_inspect/process.hpp"
#include "metrics.hpp"
#include "self_update/update.hpp"
#include "ui/browser_launch.hpp"
#include "ui/http_request.hpp"
#include "ui/hud_routes.hpp"
#include "ui/hud_socket.hpp"
#include "ui/request_deadlines.hpp"
#include "ui/shared_probe.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace studio::ui {

namespace {

using asio::ip::tcp;

constexpr auto k_use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The whole request, from the accept to its last byte, must arrive within this.
constexpr auto k_request_time_limit = std::chrono::seconds(10);
constexpr auto k_sweep_period = std::chrono::milliseconds(250);
constexpr auto k_browser_delay = std::chrono::milliseconds(600);
// A pause after a failed accept, so that running out of descriptors does not
// turn the loop into a busy one.
constexpr auto k_accept_error_pause = std::chrono::milliseconds(20);

void print_banner(const host_inspect::TelemetrySnapshot& snapshot, bool colour) {
  using host_inspect::paint;
  const std::string rule(57, '=');
  std::string text = fmt::format("\n{}\n", paint(colour, host_inspect::k_bold_cyan, rule));
  text +=
      paint(colour, host_inspect::k_bold_green, "  KESTROVA VELARION CONTAINER & PROCESS STUDIO") +
      "\n";
  text += paint(colour, host_inspect::k_white,
                "  Docker Desktop Killer | Port Sentinel & Zombie Killer") +
          "\n";
  text += fmt::format("{}\n\n", paint(colour, host_inspect::k_bold_cyan, rule));
  text += fmt::format(
      "{} {} listening ports detected\n",
      paint(colour, host_inspect::k_bold_green, "[*] Port Sentinel Active:"),
      paint(colour, host_inspect::k_bold_yellow, std::to_string(snapshot.active_ports_count)));
  text += fmt::format("{} {} ({} active containers)\n\n",
                      paint(colour, host_inspect::k_bold_cyan, "[*] Container Daemon:"),
                      snapshot.docker_available
                          ? paint(colour, host_inspect::k_bold_green, "RUNNING")
                          : paint(colour, host_inspect::k_bold_yellow, "OFFLINE / LOCAL ONLY"),
                      snapshot.containers_count);
  (void)write_stdout(text);
}

// What every connection of one server shares.
struct HudContext {
  std::uint16_t port = 0;
  HudOperations operations;
  RequestDeadlines deadlines;
  const RouteTable* table = &hud_route_table();
};

// The metrics, collected once for all the requests that want them at the
// same time, their durations kept for the server's life.
std::function<host_inspect::Result<std::string>()> metrics_for_server_life() {
  auto timings = std::make_shared<ProbeTimings>();
  return shared_probe<host_inspect::Result<std::string>>(
      [timings] { return collect_metrics(*timings); });
}

// The probes, the read-only ones shared by the requests that want them at
// the same time (see shared_probe.hpp), and the updater that notices are
// handed to: one for the server's whole life, its installations running on
// the server's runtime.
HudOperations hud_operations(Runtime& runtime) {
  HudOperations operations = real_operations();
  operations.scan_ports = shared_probe(operations.scan_ports);
  operations.list_containers = shared_probe(operations.list_containers);
  operations.collect_snapshot = shared_probe(operations.collect_snapshot);
  operations.metrics = metrics_for_server_life();
  auto updater = self_update::make_updater_state(runtime.io.get_executor());
  if (!updater) {
    const std::string reason = "The updater could not be set up: " + updater.error().message;
    operations.offer_update =
        [reason](const self_update::UpdateMetadata&) -> host_inspect::Result<void> {
      return host_inspect::fail(reason);
    };
    return operations;
  }
  operations.offer_update =
      [state = std::move(*updater)](
          const self_update::UpdateMetadata& notice) -> host_inspect::Result<void> {
    self_update::offer_update(state, notice);
    return {};
  };
  return operations;
}

// A request as far as it has been read.
struct PendingRequest {
  std::array<char, k_request_limit> buffer;
  std::size_t filled = 0;
  Clock::time_point accepted = Clock::now();
};

bool would_block(const asio::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// Reads what has arrived, without waiting. True when the reading is over:
// the request is whole, the buffer full, or the peer stopped sending (end of
// stream or an error); false when more must be waited for.
bool read_arrived(tcp::socket& socket, PendingRequest& request) {
  asio::error_code error;
  while (request.filled < request.buffer.size() &&
         !request_complete({request.buffer.data(), request.filled})) {
    const std::size_t count = socket.read_some(asio::buffer(request.buffer.data() + request.filled,
                                                            request.buffer.size() - request.filled),
                                               error);
    if (would_block(error)) {
      return false;
    }
    if (error || count == 0) {
      return true;
    }
    request.filled += count;
  }
  return true;
}

// The request read, if there is one: nothing read, or a request line of
// fewer than two words, is none.
std::optional<HttpRequest> request_of(const PendingRequest& pending) {
  if (pending.filled == 0) {
    return std::nullopt;
  }
  return parse_request({pending.buffer.data(), pending.filled});
}

// The reply to `request`; nothing when there is no request.
std::optional<std::string> reply_to(const std::optional<HttpRequest>& request,
                                    const HudContext& hud) {
  if (!request) {
    return std::nullopt;
  }
  return serialize_response(route_request(*request, hud.port, hud.operations, {}, *hud.table),
                            hud.port);
}

// Whether serving `request` may run a probe. What is refused is served
// without one all the same.
bool calls_probe(const HttpRequest& request, const HudContext& hud) {
  const HudRoute* route = find_route(request.method, request.path, *hud.table);
  return route != nullptr && route->calls_probe;
}

// Writes what the socket takes now of `reply` and drops that from it. True
// when the writing is over: all written, or failed (an error, or a write
// that takes nothing, ends it silently).
bool write_now(tcp::socket& socket, std::string_view& reply) {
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

// Sends the end of the stream after the reply.
void close(tcp::socket& socket) {
  asio::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> write_reply(tcp::socket& socket, std::string reply) {
  std::string_view rest = reply;
  while (!write_now(socket, rest)) {
    const auto [error] = co_await socket.async_wait(tcp::socket::wait_write, k_use_tuple);
    if (error) {
      co_return;
    }
  }
}

// The rest of a connection whose request or reply could not be moved at
// once: it waits for the request (what has arrived when the time limit ends
// counts as the request), serves it, writes the reply, and closes. Nothing
// thrown here leaves the task: a fault in one request ends that connection.
asio::awaitable<void> finish_connection(tcp::socket socket, std::unique_ptr<PendingRequest> pending,
                                        HudContext& hud) {
  try {
    {
      const ScopedDeadline deadline(hud.deadlines, socket.native_handle(),
                                    k_request_time_limit - (Clock::now() - pending->accepted));
      while (!read_arrived(socket, *pending)) {
        const auto [error] = co_await socket.async_wait(tcp::socket::wait_read, k_use_tuple);
        if (error) {
          break;
        }
      }
    }
    if (auto reply = reply_to(request_of(*pending), hud)) {
      pending.reset();
      co_await write_reply(socket, std::move(*reply));
    }
    close(socket);
  } catch (...) {
    // The connection closes with the socket.
  }
}

asio::awaitable<void> finish_reply(tcp::socket socket, std::string reply, std::size_t written) {
  try {
    reply.erase(0, written);
    co_await write_reply(socket, std::move(reply));
    close(socket);
  } catch (...) {
  }
}

// Where an accepted connection is served: on the accepting worker as far as
// it goes without waiting, or, on the main thread, only when its request
// calls no probe. The main thread thus answers the page, refusals and
// malformed requests, and accepts, while every worker waits for a probe.
enum class Serving { k_all_here, k_probes_elsewhere };

// Serves an accepted connection as far as it goes without waiting: most
// requests have arrived by the accept and most replies fit the socket's
// buffer, and those are served on the accepting thread. A connection that
// must wait, or that `serving` sends elsewhere, goes on as a task of its own
// on the socket's executor (the workers').
void serve_accepted(tcp::socket socket, HudContext& hud, Serving serving) {
  asio::error_code error;
  socket.non_blocking(true, error);
  if (error) {
    return;
  }
  auto pending = std::make_unique<PendingRequest>();
  const bool arrived = read_arrived(socket, *pending);
  std::optional<HttpRequest> request;
  if (arrived) {
    request = request_of(*pending);
  }
  if (!arrived ||
      (serving == Serving::k_probes_elsewhere && request && calls_probe(*request, hud))) {
    asio::co_spawn(socket.get_executor(),
                   finish_connection(std::move(socket), std::move(pending), hud), asio::detached);
    return;
  }
  auto reply = reply_to(request, hud);
  pending.reset();
  if (!reply) {
    return;
  }
  std::string_view rest = *reply;
  if (!write_now(socket, rest)) {
    const std::size_t written = reply->size() - rest.size();
    asio::co_spawn(socket.get_executor(),
                   finish_reply(std::move(socket), std::move(*reply), written), asio::detached);
    return;
  }
  close(socket);
}

// Accepts connections for ever, each into a socket of `workers`, and serves
// each (see serve_accepted). An accept error is dropped after a short pause;
// nothing thrown in serving one connection ends the loop.
asio::awaitable<void> accept_and_serve(tcp::acceptor& acceptor, asio::io_context& workers,
                                       HudContext& hud, Serving serving) {
  const asio::any_io_executor executor = workers.get_executor();
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(executor, k_use_tuple);
    if (error) {
      asio::steady_timer pause(co_await asio::this_coro::executor, k_accept_error_pause);
      (void)co_await pause.async_wait(k_use_tuple);
      continue;
    }
    try {
      serve_accepted(std::move(socket), hud, serving);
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

asio::awaitable<void> launch_browser(std::string url) {
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor, k_browser_delay);
    (void)co_await timer.async_wait(k_use_tuple);
    const BrowserCommand command = browser_command(url);
    // A browser that cannot be opened is no concern of the HUD's.
    (void)host_inspect::run_captured(command.program, command.args);
  } catch (...) {
  }
}

// Serves the connections of `acceptor` (of `front`, which the calling
// thread runs) until the process ends.
host_inspect::Error serve_forever(tcp::acceptor& acceptor, asio::io_context& front, HudContext& hud,
                                  Runtime& runtime) {
  // One accept loop per thread, each on an acceptor of its own (one
  // asio object is not to be used from two threads at once) sharing the
  // listening socket: a worker that is free accepts, and serves what is
  // ready at once. The main thread runs a loop of its own outside the
  // workers' io_context, serving what calls no probe and handing the rest
  // to the workers, so that the page is answered and connections are
  // accepted (and their time limits start) while every worker waits for a
  // probe. (A loop on the main thread that handed every connection to a
  // worker held GET / to a fifth of nginx's rate.) Where the platform cannot
  // wait on copies of the socket, the main thread's loop is the only one.
  std::vector<std::unique_ptr<tcp::acceptor>> copies;
  while (copies.size() < runtime.workers.size()) {
    auto copy = std::make_unique<tcp::acceptor>(runtime.io);
    if (!share_listener(acceptor, *copy)) {
      break;
    }
    copies.push_back(std::move(copy));
  }
  std::jthread sweeper;
  try {
    sweeper = std::jthread(sweep_overdue_requests, std::ref(hud.deadlines));
  } catch (const std::system_error& e) {
    return host_inspect::Error{fmt::format("Failed to start the request time limit: {}", e.what()),
                               {}};
  }
  for (auto& copy : copies) {
    asio::co_spawn(runtime.io, accept_and_serve(*copy, runtime.io, hud, Serving::k_all_here),
                   asio::detached);
  }
  asio::co_spawn(front, accept_and_serve(acceptor, runtime.io, hud, Serving::k_probes_elsewhere),
                 asio::detached);
  for (;;) {
    front.run();
  }
}

}  // namespace

host_inspect::Error run_hud_server(std::uint16_t port, bool open_browser, Runtime& runtime) {
  print_banner(host_inspect::collect_snapshot(),
               host_inspect::colour_wanted(host_inspect::read_colour_switches()));

  HudContext hud;
  hud.operations = hud_operations(runtime);
  // The main thread's own io_context (see below).
  asio::io_context front(1);
  tcp::acceptor acceptor(front);
  if (auto opened = open_loopback_listener(acceptor, port); !opened) {
    return host_inspect::Error{
        fmt::format("Failed to bind on 127.0.0.1:{}: {}", port, opened.error().message), {}};
  }
  // Port 0 asks the system for a free port; the HUD's addresses name the one it got.
  asio::error_code error;
  const std::uint16_t served = port != 0 ? port : acceptor.local_endpoint(error).port();

  if (open_browser) {
    asio::co_spawn(runtime.io, launch_browser(fmt::format("http://localhost:{}", served)),
                   asio::detached);
  }
  (void)write_stdout(
      fmt::format("\x1b[1;32m[VELARION CONTAINER STUDIO]\x1b[0m Web HUD Live: "
                  "\x1b[1;36mhttp://127.0.0.1:{}\x1b[0m\n",
                  served));

  hud.port = served;
  return serve_forever(acceptor, front, hud, runtime);
}

host_inspect::Error run_metrics_server(const ListenAddress& address, Runtime& runtime) {
  HudContext server;
  server.operations.metrics = metrics_for_server_life();
  server.table = &metrics_route_table();
  asio::io_context front(1);
  tcp::acceptor acceptor(front);
  asio::error_code error;
  const auto ip = asio::ip::make_address(address.address, error);
  const auto text = [&](std::uint16_t port) {
    return ip.is_v6() ? fmt::format("[{}]:{}", address.address, port)
                      : fmt::format("{}:{}", address.address, port);
  };
  if (error) {
    return host_inspect::Error{
        fmt::format("Failed to bind on {}: {}", text(address.port), error.message()), {}};
  }
  if (auto opened = open_listener(acceptor, tcp::endpoint(ip, address.port)); !opened) {
    return host_inspect::Error{
        fmt::format("Failed to bind on {}: {}", text(address.port), opened.error().message), {}};
  }
  // Port 0 asks the system for a free port; the line names the one it got.
  server.port = acceptor.local_endpoint(error).port();
  (void)write_stdout(fmt::format("Serving metrics on http://{}/metrics\n", text(server.port)));
  return serve_forever(acceptor, front, server, runtime);
}

}  // namespace studio::ui
