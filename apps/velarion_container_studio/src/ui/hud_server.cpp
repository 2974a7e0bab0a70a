#include "ui/hud_server.hpp"

#include "dispatch.hpp"
#include "host_inspect/console.hpp"
#include "host_inspect/containers.hpp"
#include "host_inspect/process.hpp"
#include "ui/browser_launch.hpp"
#include "ui/http_request.hpp"
#include "ui/hud_routes.hpp"
#include "ui/hud_socket.hpp"
#include "ui/request_deadlines.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <string>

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
  RequestDeadlines deadlines;
};

bool would_block(const asio::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// Reads into `buffer` until the request is whole, the buffer is full, or the
// peer stops sending (end of stream, an error, or its time limit ran out);
// the number of bytes read. The socket is non-blocking: what has arrived is
// read at once, and the task waits only when nothing has.
asio::awaitable<std::size_t> read_request(tcp::socket& socket,
                                          std::array<char, k_request_limit>& buffer) {
  std::size_t filled = 0;
  asio::error_code error;
  while (filled < buffer.size() && !request_complete({buffer.data(), filled})) {
    const std::size_t count =
        socket.read_some(asio::buffer(buffer.data() + filled, buffer.size() - filled), error);
    if (would_block(error)) {
      const auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_read, k_use_tuple);
      if (wait_error) {
        break;
      }
      continue;
    }
    if (error || count == 0) {
      break;
    }
    filled += count;
  }
  co_return filled;
}

// Writes all of `reply`; a write error, or one that takes nothing, ends it silently.
asio::awaitable<void> write_reply(tcp::socket& socket, std::string_view reply) {
  asio::error_code error;
  while (!reply.empty()) {
    const std::size_t count = socket.write_some(asio::buffer(reply), error);
    if (would_block(error)) {
      const auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_write, k_use_tuple);
      if (wait_error) {
        co_return;
      }
      continue;
    }
    if (error || count == 0) {
      co_return;
    }
    reply.remove_prefix(count);
  }
}

// One connection: the request (what has arrived when the time limit ends
// counts as the request), its reply, then the close. Nothing thrown here
// leaves the task: a fault in one request ends that connection only.
asio::awaitable<void> handle_hud_connection(tcp::socket socket, HudContext& hud) {
  try {
    asio::error_code error;
    socket.non_blocking(true, error);
    if (error) {
      co_return;
    }
    std::array<char, k_request_limit> buffer;
    std::size_t filled = 0;
    {
      const ScopedDeadline deadline(hud.deadlines, socket.native_handle(), k_request_time_limit);
      filled = co_await read_request(socket, buffer);
    }
    if (filled == 0) {
      co_return;
    }
    const auto request = parse_request({buffer.data(), filled});
    if (!request) {
      co_return;
    }
    const std::string reply = serialize_response(route_request(*request, hud.port), hud.port);
    co_await write_reply(socket, reply);
    socket.shutdown(tcp::socket::shutdown_send, error);
    socket.close(error);
  } catch (...) {
    // The connection closes with the socket.
  }
}

// Accepts one connection, hands accepting on to a new task and serves the
// connection on this thread: no connection waits for a hand-over between
// threads, and one accept is outstanding at any time.
asio::awaitable<void> accept_and_serve(tcp::acceptor& acceptor, HudContext& hud) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(k_use_tuple);
    if (error) {
      asio::steady_timer pause(co_await asio::this_coro::executor, k_accept_error_pause);
      (void)co_await pause.async_wait(k_use_tuple);
      continue;
    }
    try {
      asio::co_spawn(acceptor.get_executor(), accept_and_serve(acceptor, hud), asio::detached);
    } catch (...) {
      // No task for the next accept: drop this connection and accept here.
      continue;
    }
    co_await handle_hud_connection(std::move(socket), hud);
    co_return;
  }
}

// Ends, every quarter of a second, the reads that ran past their time limit.
asio::awaitable<void> sweep_overdue_requests(RequestDeadlines& deadlines) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(k_sweep_period);
    (void)co_await timer.async_wait(k_use_tuple);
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

}  // namespace

host_inspect::Error run_hud_server(std::uint16_t port, bool open_browser, Runtime& runtime) {
  print_banner(host_inspect::collect_snapshot(),
               host_inspect::colour_wanted(host_inspect::read_colour_switches()));

  HudContext hud;
  tcp::acceptor acceptor(runtime.io);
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

  // The accepting task moves from thread to thread (see accept_and_serve);
  // the main thread joins the workers. (A loop on the main thread that
  // handed every connection to a worker held GET / to a fifth of nginx's rate.)
  hud.port = served;
  asio::co_spawn(runtime.io, sweep_overdue_requests(hud.deadlines), asio::detached);
  asio::co_spawn(runtime.io, accept_and_serve(acceptor, hud), asio::detached);
  for (;;) {
    runtime.io.run();
  }
}

}  // namespace studio::ui
