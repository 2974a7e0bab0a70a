// Probes for the HUD's routes in the fuzz targets: fixed records, and
// failures and misses chosen by the port asked for, so that every route's
// replies come up and nothing is ever scanned, ended, restarted or installed.
#pragma once

#include "hud/operations.hpp"

namespace fuzz_support {

inline const studio::hud::HudOperations& fake_hud_operations() {
  using host_inspect::ContainerSummary;
  using host_inspect::KillResult;
  using host_inspect::ListeningPort;
  using host_inspect::Result;
  static const ListeningPort k_web{"TCP", "127.0.0.1:8080", 8080, "LISTENING", 4242, "node"};
  static const studio::hud::HudOperations operations{
      []() -> Result<std::vector<ListeningPort>> { return std::vector<ListeningPort>{k_web}; },
      [](std::uint16_t port) -> Result<std::optional<ListeningPort>> {
        if (port % 3 == 0) {
          return host_inspect::fail("netlink said no");
        }
        return port % 3 == 1 ? std::optional(k_web) : std::nullopt;
      },
      [](std::uint16_t port, const host_inspect::KillGuard&) -> Result<KillResult> {
        if (port % 2 == 1) {
          return host_inspect::fail("Failed to terminate PID 4242");
        }
        return KillResult{port, 4242, "node", true, "terminated"};
      },
      []() -> Result<std::vector<ContainerSummary>> {
        return std::vector<ContainerSummary>{{"c0ffee", "img:1", "web", "Up 1 second", ""}};
      },
      [](std::string_view name) -> Result<std::string> {
        if (name.empty()) {
          return host_inspect::fail("Failed to restart container: no such container\n");
        }
        return "Container '" + std::string(name) + "' restarted successfully.";
      },
      [] {
        return host_inspect::TelemetrySnapshot{1, {k_web}, 0, {}, false};
      },
      [](const self_update::UpdateMetadata& notice) -> Result<void> {
        if (notice.version_available.empty()) {
          return host_inspect::fail("no updater");
        }
        return {};
      },
      [](std::uint16_t port) -> Result<host_inspect::PortReport> {
        if (port % 3 == 0) {
          return host_inspect::fail("netlink said no");
        }
        host_inspect::PortReport report;
        report.port = port;
        if (port % 3 == 1) {
          report.records = {k_web};
          report.holders = {{4242, "node", 1000, "dev", "node server.js", 0}};
        }
        return report;
      },
      []() -> Result<std::string> { return std::string("velarion_listening_sockets 1\n"); },
  };
  return operations;
}

}  // namespace fuzz_support
