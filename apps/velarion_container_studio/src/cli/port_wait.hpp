// Waiting until ports have a listener that is ready, or until they have none:
// the `wait` command, for scripts and CI jobs that start a server and go on
// once it serves.
#pragma once

#include "cli/port_answer.hpp"
#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace studio {

// What the wait looks at, and how it passes time; the real scan, sockets and
// clock unless a test hands in others.
struct WaitProbes {
  // Whether the port has a listener: the cheap look, made every interval.
  std::function<host_inspect::Result<bool>(std::uint16_t)> listening;
  // Who listens: asked once the port has a listener.
  std::function<host_inspect::Result<std::optional<host_inspect::ListeningPort>>(std::uint16_t)>
      lookup;
  // Whether the listener is a container's (an engine's port forwarder holds
  // the socket from the container's start, whether a server answers behind
  // it or not).
  std::function<bool(const host_inspect::ListeningPort&)> containers;
  // Whether the listener answers: `check`'s request, within `deadline`.
  std::function<PortAnswer(const host_inspect::ListeningPort&, const AnswerCheck& check,
                           std::chrono::steady_clock::time_point deadline)>
      answers;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;
};

const WaitProbes& real_wait_probes();

// Whether the holder of a listening socket is a container's: the one place
// the wait asks the core, so that how the core tells (the process's name, its
// cgroup) changes nothing here.
bool holder_is_containers(const host_inspect::ListeningPort& holder);

// The least time from the start of one round of looks to the start of the next.
inline constexpr std::chrono::milliseconds k_wait_interval{100};

// What is waited for: listeners, or none (`until_free`); with `http_path`,
// a listener counts once a GET of that path answers a status below 500.
struct WaitFor {
  bool until_free = false;
  std::optional<std::string> http_path;
};

// One port waited for, as far as the wait came with it.
struct PortWaited {
  std::uint16_t port = 0;
  bool done = false;
  std::optional<host_inspect::ListeningPort> holder;  // the listener found, when one was waited for
  std::optional<int> http_status;                     // what the GET answered, with --http
  // Why a port that listens does not count yet: the last answer's failure.
  std::string not_ready;
};

struct WaitResult {
  bool happened = false;          // every port done; false: the time ran out first
  std::vector<PortWaited> ports;  // in the order asked for
};

// Looks at each port that is not done yet until each has a listener that is
// ready (`until_free`: until each has none) or `timeout` has passed since the
// call; one round of looks at most every k_wait_interval, at least one
// round, and one more at the end of the time. Each look reads the socket
// table alone; a listener's owner is looked up when it appears (a listener
// gone by then counts as none yet). A listener counts at once, except that
// one of a container (holder_is_containers) must also take a connection and
// keep it, and with an HTTP path every listener must answer the GET (an
// answer is waited for until the deadline, and at least a moment at the
// last look). A port done stays done. Fails only when a look fails.
[[nodiscard]] host_inspect::Result<WaitResult> wait_for_ports(
    std::span<const std::uint16_t> ports, const WaitFor& what,
    std::chrono::steady_clock::duration timeout, const WaitProbes& probes = real_wait_probes());

}  // namespace studio
