/*
 * Starts the Web HUD on the loopback address and hands the calling thread to the HTTP server. The
 * port is bound first, because the announced and opened addresses need the number actually
 * obtained. The server then gets the route table, the operations and a callback that schedules the
 * browser on the runtime and prints the banner from a separate thread, so a slow snapshot does not
 * hold up serving. A failed bind prints the banner and returns the error instead.
 */
#include "hud/server.hpp"

#include "host_inspect/containers.hpp"
#include "host_inspect/process.hpp"
#include "http/server.hpp"
#include "hud/browser_launch.hpp"
#include "hud/operations.hpp"
#include "hud/routes.hpp"
#include "terminal/colour.hpp"
#include "terminal/output.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

namespace studio::hud {

namespace {

// Completion errors come back in a tuple instead of being thrown, so a timer wait cut short does
// not skip the browser launch.
constexpr auto k_use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr auto k_browser_delay = std::chrono::milliseconds(600);

void print_banner(const host_inspect::TelemetrySnapshot& snapshot, bool colour) {
  const std::string rule(57, '=');
  std::string text = fmt::format("\n{}\n", paint(colour, k_bold_cyan, rule));
  text += paint(colour, k_bold_green, "  KESTROVA VELARION CONTAINER & PROCESS STUDIO") + "\n";
  text += paint(colour, k_white, "  Docker Desktop Killer | Port Sentinel & Zombie Killer") + "\n";
  text += fmt::format("{}\n\n", paint(colour, k_bold_cyan, rule));
  text += fmt::format("{} {} listening ports detected\n",
                      paint(colour, k_bold_green, "[*] Port Sentinel Active:"),
                      paint(colour, k_bold_yellow, std::to_string(snapshot.active_ports_count)));
  text += fmt::format(
      "{} {} ({} active containers)\n\n", paint(colour, k_bold_cyan, "[*] Container Daemon:"),
      snapshot.docker_available ? paint(colour, k_bold_green, "RUNNING")
                                : paint(colour, k_bold_yellow, "OFFLINE / LOCAL ONLY"),
      snapshot.containers_count);
  (void)write_stdout(text);
}

// Takes the URL by value: the coroutine outlives the caller's temporary string, so a reference
// would dangle across the wait.
asio::awaitable<void> launch_browser(std::string url) {
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor, k_browser_delay);
    (void)co_await timer.async_wait(k_use_tuple);
    const BrowserCommand command = browser_command(url);
    // A browser that cannot be opened is no concern of the HUD's.
    (void)host_inspect::run_launcher(command.program, command.args);
  } catch (...) {
  }
}

}  // namespace

host_inspect::Error run_hud_server(const HudOptions& options, Runtime& runtime) {
  const bool colour = colour_wanted(read_colour_switches());
  http::Listener listener;
  const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), options.port);
  if (auto bound = http::bind_listener(listener, loopback); !bound) {
    // Nothing is being served on this path, so the snapshot may block the calling thread.
    print_banner(host_inspect::collect_snapshot(), colour);
    return host_inspect::Error{
        fmt::format("Failed to bind on 127.0.0.1:{}: {}", options.port, bound.error().message)};
  }
  // Port 0 asks the system for a free port; the HUD's addresses name the one it got.
  const std::uint16_t served = listener.port;
  // The banner's snapshot may wait for a container client up to its time
  // limit: it is taken while the HUD already serves, and the banner and the
  // announcement follow it in their order.
  const auto announce = [colour, served] {
    // The captures are copies because the detached thread may still run this after run_hud_server
    // has returned.
    print_banner(host_inspect::collect_snapshot(), colour);
    (void)write_stdout(
        fmt::format("\x1b[1;32m[VELARION CONTAINER STUDIO]\x1b[0m Web HUD Live: "
                    "\x1b[1;36mhttp://127.0.0.1:{}\x1b[0m\n",
                    served));
  };
  // Captures by reference, so it may run only while this function's frame is alive.
  const auto serving = [&] {
    if (options.open_browser) {
      asio::co_spawn(runtime.io, launch_browser(fmt::format("http://localhost:{}", served)),
                     asio::detached);
    }
    try {
      std::thread(announce).detach();
    } catch (const std::system_error&) {
      // Without a thread the lines are still printed, but the caller waits for the snapshot.
      announce();
    }
  };
  // The operations are built only after a successful bind, so a port that is taken sets up no
  // updater.
  return http::serve(listener,
                     http::route_service(hud_route_table(), served_operations(), options.read_only),
                     runtime, serving);
}

}  // namespace studio::hud
