#include "cli/port_wait.hpp"

#include "host_inspect/port_report.hpp"
#include "host_inspect/port_scanner.hpp"

#include <algorithm>
#include <thread>

namespace studio {

const WaitProbes& real_wait_probes() {
  static const WaitProbes probes{
      .listening = host_inspect::port_has_listener,
      .lookup = host_inspect::lookup_port_owner,
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep =
          [](std::chrono::steady_clock::duration pause) { std::this_thread::sleep_for(pause); },
  };
  return probes;
}

host_inspect::Result<WaitResult> wait_for_port(std::uint16_t port, bool until_free,
                                               std::chrono::steady_clock::duration timeout,
                                               const WaitProbes& probes) {
  const auto deadline = probes.now() + timeout;
  for (;;) {
    const auto started = probes.now();
    TRY_ASSIGN(const bool listening, probes.listening(port));
    std::optional<host_inspect::ListeningPort> holder;
    if (listening && !until_free) {
      TRY_ASSIGN(holder, probes.lookup(port));
    }
    if (until_free ? !listening : holder.has_value()) {
      return WaitResult{true, std::move(holder)};
    }
    const auto now = probes.now();
    if (now >= deadline) {
      return WaitResult{false, std::nullopt};
    }
    // The next scan starts an interval after this one did, or at the
    // deadline when that comes first, so the last look is at the end.
    const auto next = std::min(started + k_wait_interval, deadline);
    if (next > now) {
      probes.sleep(next - now);
    }
  }
}

}  // namespace studio
