// Waiting until a port has a listener, or until it has none: the `wait`
// command, for scripts and CI jobs that start a server and go on once it
// listens.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace studio {

// What the wait looks at, and how it passes time; the real scan and clock
// unless a test hands in others.
struct WaitProbes {
  // Whether the port has a listener: the cheap look, made every interval.
  std::function<host_inspect::Result<bool>(std::uint16_t)> listening;
  // Who listens: asked once the port has a listener.
  std::function<host_inspect::Result<std::optional<host_inspect::ListeningPort>>(std::uint16_t)>
      lookup;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;
};

const WaitProbes& real_wait_probes();

// The least time from the start of one scan to the start of the next.
inline constexpr std::chrono::milliseconds k_wait_interval{100};

struct WaitResult {
  bool happened = false;                              // false: the time ran out
  std::optional<host_inspect::ListeningPort> holder;  // the listener found, when one was waited for
};

// Looks at `port` until it has a listener (`until_free`: until it has none)
// or `timeout` has passed since the call, one look at most every
// k_wait_interval; the port is looked at at least once, and once more at the
// end of the time. Each look reads the socket table alone; the listener's
// owner is looked up once it is there (a listener gone by then counts as
// none yet). Fails only when a look fails.
[[nodiscard]] host_inspect::Result<WaitResult> wait_for_port(
    std::uint16_t port, bool until_free, std::chrono::steady_clock::duration timeout,
    const WaitProbes& probes = real_wait_probes());

}  // namespace studio
