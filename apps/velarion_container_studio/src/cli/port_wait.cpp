#include "cli/port_wait.hpp"

#include "host_inspect/containers.hpp"
#include "host_inspect/port_report.hpp"
#include "host_inspect/port_scanner.hpp"

#include <algorithm>
#include <thread>

namespace studio {

bool holder_is_containers(const host_inspect::ListeningPort& holder) {
  return host_inspect::is_port_forwarder(holder.process_name);
}

const WaitProbes& real_wait_probes() {
  static const WaitProbes probes{
      .listening = host_inspect::port_has_listener,
      .lookup = host_inspect::lookup_port_owner,
      .containers = holder_is_containers,
      .answers = ask_port,
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep =
          [](std::chrono::steady_clock::duration pause) { std::this_thread::sleep_for(pause); },
  };
  return probes;
}

namespace {

// What an answer is given at least, also at the deadline: a connection's
// whole window to show it is kept, and a loopback request's reply.
constexpr std::chrono::milliseconds k_least_answer_time = 4 * k_kept_connection_window;

// One look at a port that is not done yet.
host_inspect::Result<void> look(PortWaited& port, const WaitFor& what,
                                std::chrono::steady_clock::time_point deadline,
                                const WaitProbes& probes) {
  TRY_ASSIGN(const bool listening, probes.listening(port.port));
  if (what.until_free) {
    port.done = !listening;
    return {};
  }
  if (!listening) {
    port.holder.reset();  // a listener that comes back is looked up again
    port.not_ready.clear();
    return {};
  }
  if (!port.holder) {
    TRY_ASSIGN(port.holder, probes.lookup(port.port));
    if (!port.holder) {
      return {};
    }
  }
  if (!what.http_path && !probes.containers(*port.holder)) {
    port.done = true;
    return {};
  }
  // The look at the end of the time still gets the time an answer takes.
  const auto answer_deadline = std::max(deadline, probes.now() + k_least_answer_time);
  const PortAnswer answer =
      probes.answers(*port.holder, AnswerCheck{what.http_path}, answer_deadline);
  port.http_status = answer.http_status;
  port.done = answer.ready;
  port.not_ready = answer.ready ? "" : answer.why_not;
  return {};
}

}  // namespace

host_inspect::Result<WaitResult> wait_for_ports(std::span<const std::uint16_t> ports,
                                                const WaitFor& what,
                                                std::chrono::steady_clock::duration timeout,
                                                const WaitProbes& probes) {
  const auto deadline = probes.now() + timeout;
  WaitResult result;
  for (const std::uint16_t port : ports) {
    PortWaited waited;
    waited.port = port;
    result.ports.push_back(std::move(waited));
  }
  for (;;) {
    const auto started = probes.now();
    for (PortWaited& port : result.ports) {
      if (!port.done) {
        TRY(look(port, what, deadline, probes));
      }
    }
    if (std::all_of(result.ports.begin(), result.ports.end(),
                    [](const PortWaited& port) { return port.done; })) {
      result.happened = true;
      return result;
    }
    const auto now = probes.now();
    if (now >= deadline) {
      return result;
    }
    // The next round starts an interval after this one did, or at the
    // deadline when that comes first, so the last look is at the end.
    const auto next = std::min(started + k_wait_interval, deadline);
    if (next > now) {
      probes.sleep(next - now);
    }
  }
}

}  // namespace studio
