// What the Web HUD's routes call: the core's probes and actions, the metrics
// and the updater, as one record that tests and fuzz targets replace with
// fakes.
#pragma once

#include "host_inspect/containers.hpp"
#include "host_inspect/error.hpp"
#include "host_inspect/port_kill.hpp"
#include "host_inspect/records.hpp"
#include "self_update/update.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio::hud {

// The probes the routes call; the real ones unless a test hands in others.
struct HudOperations {
  std::function<host_inspect::Result<std::vector<host_inspect::ListeningPort>>()> scan_ports;
  std::function<host_inspect::Result<std::optional<host_inspect::ListeningPort>>(std::uint16_t)>
      lookup_port_owner;
  std::function<host_inspect::Result<host_inspect::KillResult>(std::uint16_t,
                                                               const host_inspect::KillGuard&)>
      kill_port_owner;
  // The running containers; fails only when the client was ended at its time limit.
  std::function<host_inspect::Result<std::vector<host_inspect::ContainerSummary>>()>
      list_containers;
  std::function<host_inspect::Result<std::string>(std::string_view)> restart_container;
  std::function<host_inspect::TelemetrySnapshot()> collect_snapshot;
  // Hands a valid update notice to the updater; fails when there is no updater.
  std::function<host_inspect::Result<void>(const self_update::UpdateMetadata&)> offer_update;
  std::function<host_inspect::Result<host_inspect::PortReport>(std::uint16_t)> inspect_port;
  // The Prometheus text of a fresh collection (metrics/metrics.hpp).
  std::function<host_inspect::Result<std::string>()> metrics;
  // The CPU and memory use of the running containers (empty when not set).
  std::function<std::vector<host_inspect::ContainerUsage>()> container_usage{};
  // Follows a container's log (host_inspect::follow_container_logs): the
  // reference, the lines of the tail, then when it opens and each line.
  std::function<host_inspect::Result<void>(std::string_view, std::uint64_t,
                                           const std::function<void()>&,
                                           const std::function<void(std::string_view)>&)>
      follow_logs{};
};

// The operations of host_inspect, and an updater that is not there: the
// server hands in the one it made.
const HudOperations& real_operations();

// What the HUD's server hands its routes, for its whole life: the real
// operations, the read-only probes shared by the requests that want them at
// the same time (http/shared_probe.hpp), the metrics with their durations
// kept for the server's life, and an updater whose installations run on a
// thread of its own (or, when it cannot be set up, an offer that fails with
// the reason).
HudOperations served_operations();

}  // namespace studio::hud
