// The metrics and port-report routes of the HUD's route tables, with fake
// probes: what each table serves, what read-only and other hosts change,
// and what a failed probe answers.
#include "hud/routes.hpp"
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace studio::ui {
namespace {

constexpr std::uint16_t k_port = 6060;

HttpRequest request(std::string method, std::string path, std::string host = "") {
  HttpRequest request{std::move(method), std::move(path), "", {}};
  if (!host.empty()) {
    request.headers.push_back({"Host", std::move(host)});
  }
  return request;
}

struct FakeProbes {
  int metrics_calls = 0;
  bool fail = false;

  HudOperations operations() {
    HudOperations ops;
    ops.metrics = [this]() -> host_inspect::Result<std::string> {
      ++metrics_calls;
      if (fail) {
        return host_inspect::fail("cannot list the listening sockets: netlink said no");
      }
      return std::string("velarion_listening_sockets 1\n");
    };
    ops.inspect_port = [](std::uint16_t port) -> host_inspect::Result<host_inspect::PortReport> {
      host_inspect::PortReport report;
      report.port = port;
      return report;
    };
    ops.kill_port_owner =
        [](std::uint16_t,
           const host_inspect::KillGuard&) -> host_inspect::Result<host_inspect::KillResult> {
      ADD_FAILURE() << "nothing may be killed here";
      return host_inspect::fail("no");
    };
    return ops;
  }
};

TEST(MetricsRoutes, BothTablesServeTheTextReadOnlyToo) {
  FakeProbes probes;
  const HudOperations ops = probes.operations();
  const struct {
    const char* what;
    bool read_only;
    const RouteTable& table;
    std::string host;
  } cases[] = {
      {"HUD", false, hud_route_table(), "127.0.0.1:6060"},
      {"read-only HUD", true, hud_route_table(), "localhost:6060"},
      {"metrics server", false, metrics_route_table(), ""},
      // Prometheus names the machine it scrapes: any Host is served there.
      {"metrics server, a machine's name", false, metrics_route_table(), "web-1.internal:9464"},
  };
  for (const auto& c : cases) {
    HudAccess access;
    access.read_only = c.read_only;
    const HttpResponse response =
        route_request(request("GET", "/metrics", c.host), k_port, ops, access, c.table);
    EXPECT_EQ(response.status, "200 OK") << c.what;
    EXPECT_EQ(response.content_type, k_metrics_content_type) << c.what;
    EXPECT_EQ(response.body, "velarion_listening_sockets 1\n") << c.what;
  }
  EXPECT_EQ(probes.metrics_calls, 4);
}

TEST(MetricsRoutes, TheMetricsServerHasNoPageNoApiAndNoActions) {
  FakeProbes probes;
  const HudOperations ops = probes.operations();
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/"},
                                                        {"GET", "/api/ports"},
                                                        {"GET", "/api/port/80"},
                                                        {"POST", "/api/kill"},
                                                        {"POST", "/api/webhook/alert"},
                                                        {"GET", "/metrics/"},
                                                        {"POST", "/metrics"}}) {
    const HttpResponse response =
        route_request(request(method, path), k_port, ops, {}, metrics_route_table());
    EXPECT_EQ(response.status, "404 Not Found") << method << " " << path;
  }
  EXPECT_EQ(probes.metrics_calls, 0);
}

TEST(MetricsRoutes, AFailedScanFailsTheScrape) {
  FakeProbes probes;
  probes.fail = true;
  const HttpResponse response = route_request(request("GET", "/metrics"), k_port,
                                              probes.operations(), {}, metrics_route_table());
  EXPECT_EQ(response.status, "500 Internal Server Error");
  EXPECT_EQ(response.body, "{\"error\":\"cannot list the listening sockets: netlink said no\"}");
}

TEST(PortReportRoute, APathThatIsNoPortIsRefused) {
  FakeProbes probes;
  const HudOperations ops = probes.operations();
  const struct {
    std::string path;
    std::string status;
  } cases[] = {
      {"/api/port/8080", "200 OK"},
      {"/api/port/+0", "200 OK"},
      {"/api/port/65536", "400 Bad Request"},
      {"/api/port/", "400 Bad Request"},
      {"/api/port/80?x=1", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_request(request("GET", c.path), k_port, ops).status, c.status) << c.path;
  }
  EXPECT_EQ(route_request(request("GET", "/api/port/8080"), k_port, ops).body,
            "{\"port\":8080,\"records\":[],\"holders\":[],\"container\":null,\"lingering\":[],"
            "\"diagnosis\":[]}");
}

}  // namespace
}  // namespace studio::ui
