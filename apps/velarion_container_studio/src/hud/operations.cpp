/*
 * Builds the records of callables that the HUD's routes call. One shared constant record points at
 * the host probes and refuses update notices. The server's record starts as a copy of it, wraps
 * four read-only probes for sharing, swaps the metrics collector and then settles the updater.
 * That last step has three outcomes: a package build refuses, a failed set-up refuses with its
 * reason, and otherwise notices go to the updater state held by the callable.
 */
#include "hud/operations.hpp"

#include "host_inspect/containers.hpp"
#include "host_inspect/port_report.hpp"
#include "host_inspect/port_scanner.hpp"
#include "http/shared_probe.hpp"
#include "metrics/metrics.hpp"
#include "metrics/server.hpp"
#include "terminal/output.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace studio::hud {

namespace {

host_inspect::Result<void> no_updater(const self_update::UpdateMetadata&) {
  return host_inspect::fail("This Web HUD has no updater");
}

// Set for a build made for a package (the .deb): the package manager that
// updates it. Empty when the program updates itself.
constexpr std::string_view k_package_manager = VELARION_PACKAGE_MANAGER;

// A packaged copy leaves its file to the package manager: a notice is
// answered with that, on the HUD's console and in the reply, and changes
// nothing (no updater is made, so nothing beside the executable is touched).
host_inspect::Result<void> left_to_package_manager(const self_update::UpdateMetadata&) {
  const std::string reason = fmt::format(
      "This copy of velarion-container was installed by a package: updates come through the "
      "package manager ({}), not through update notices. Nothing was changed.",
      k_package_manager);
  (void)write_stdout(fmt::format("[OTA UPDATER] {}\n", reason));
  // update_route puts this message in its error reply, so the sender reads the same reason as the
  // console shows.
  return host_inspect::fail(reason);
}

}  // namespace

const HudOperations& real_operations() {
  static const HudOperations operations{
      .scan_ports = host_inspect::scan_listening_ports,
      .lookup_port_owner = host_inspect::lookup_port_owner,
      .kill_port_owner = host_inspect::free_port,
      .list_containers = host_inspect::list_running_containers_answered,
      .restart_container = host_inspect::restart_named_container,
      .collect_snapshot = host_inspect::collect_snapshot,
      .offer_update = no_updater,
      .inspect_port = host_inspect::inspect_port,
      .metrics =
          [] {
            // Kept between calls, so each collection through this record works on the same timings
            // object.
            static metrics::ProbeTimings timings;
            return metrics::collect_metrics(timings);
          },
      .container_usage =
          [] {
            return host_inspect::read_container_usage(host_inspect::list_running_containers(),
                                                      host_inspect::k_cpu_second_reading);
          },
      .follow_logs = host_inspect::follow_container_logs,
  };
  return operations;
}

HudOperations served_operations() {
  // A copy, so the replacements below leave the shared constant record as it was.
  HudOperations operations = real_operations();
  // The wrapper receives the plain probe before the member is overwritten with the shared one.
  operations.scan_ports = http::shared_probe(operations.scan_ports);
  operations.list_containers = http::shared_probe(operations.list_containers);
  operations.collect_snapshot = http::shared_probe(operations.collect_snapshot);
  operations.container_usage = http::shared_probe(operations.container_usage);
  operations.metrics = metrics::metrics_for_server_life();
  if (!k_package_manager.empty()) {
    operations.offer_update = left_to_package_manager;
    return operations;
  }
  auto updater = self_update::make_updater_state();
  if (!updater) {
    // Copied into the callable, because the failed result is gone once this function returns.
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
    // No outcome is passed on: success here, and the route's "offered", mean handed over, not
    // installed.
    self_update::offer_update(state, notice);
    return {};
  };
  return operations;
}

}  // namespace studio::hud
