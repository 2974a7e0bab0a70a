#include "ui/hud_server.hpp"

#include "dispatch.hpp"
#include "host_inspect/console.hpp"
#include "host_inspect/containers.hpp"
#include "host_inspect/process.hpp"
#include "ui/browser_launch.hpp"
#include "ui/http_request.hpp"
#include "ui/hud_routes.hpp"
#include "ui/loopback_listener.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <string>

namespace studio::ui {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto k_use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The whole request, from the accept to its last byte, must arrive within this.
constexpr auto k_request_time_limit = std::chrono::seconds(10);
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

// Reads into `buffer` until the request is whole, the buffer is full, or the
// peer stops sending (end of stream or an error).
asio::awaitable<void> read_request(tcp::socket& socket, std::array<char, k_request_limit>& buffer,
                                   std::size_t& filled) {
  while (filled < buffer.size() && !request_complete({buffer.data(), filled})) {
    auto [error, count] = co_await socket.async_read_some(
        asio::buffer(buffer.data() + filled, buffer.size() - filled), k_use_tuple);
    if (error || count == 0) {
      co_return;
    }
    filled += count;
  }
}

asio::awaitable<void> expire(asio::steady_timer& timer) {
  (void)co_await timer.async_wait(k_use_tuple);
}

// One connection: the request (what has arrived when the time limit ends
// counts as the request), its reply, then the close. Nothing thrown here
// leaves the task: a fault in one request ends that connection only.
asio::awaitable<void> handle_hud_connection(tcp::socket socket, std::uint16_t port) {
  try {
    std::array<char, k_request_limit> buffer;
    std::size_t filled = 0;
    asio::steady_timer deadline(co_await asio::this_coro::executor, k_request_time_limit);
    (void)co_await (read_request(socket, buffer, filled) || expire(deadline));
    if (filled == 0) {
      co_return;
    }
    const auto request = parse_request({buffer.data(), filled});
    if (!request) {
      co_return;
    }
    const std::string reply = serialize_response(route_request(*request, port), port);
    (void)co_await asio::async_write(socket, asio::buffer(reply), k_use_tuple);
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  } catch (...) {
    // The connection closes with the socket.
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

// Accepts connections for ever, each served by a task of its own; an accept
// error is dropped after a short pause.
asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, std::uint16_t port) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(k_use_tuple);
    if (error) {
      asio::steady_timer pause(co_await asio::this_coro::executor, k_accept_error_pause);
      (void)co_await pause.async_wait(k_use_tuple);
      continue;
    }
    try {
      asio::co_spawn(asio::make_strand(acceptor.get_executor()),
                     handle_hud_connection(std::move(socket), port), asio::detached);
    } catch (...) {
    }
  }
}

}  // namespace

host_inspect::Error run_hud_server(std::uint16_t port, bool open_browser, Runtime& runtime) {
  print_banner(host_inspect::collect_snapshot(),
               host_inspect::colour_wanted(host_inspect::read_colour_switches()));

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

  // The main thread joins the workers, and whichever thread is free accepts:
  // a single accepting thread that handed every connection over held GET / to
  // a fifth of nginx's rate. The loops share one strand (the acceptor is not
  // to be used from two threads at once); one loop per thread lets one
  // readiness take a burst of waiting connections.
  const auto accepting = asio::make_strand(runtime.io);
  for (std::size_t i = 0; i < runtime.workers.size() + 1; ++i) {
    asio::co_spawn(accepting, accept_connections(acceptor, served), asio::detached);
  }
  for (;;) {
    runtime.io.run();
  }
}

}  // namespace studio::ui
