// The metrics route of the HUD's table and of the metrics server's, with
// fake probes: what each table serves, what read-only and other hosts
// change, and what a failed probe answers.
#include "metrics/server.hpp"

#include "hud/routes.hpp"
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace studio::metrics {
namespace {

using http::HttpRequest;
using http::HttpResponse;
using hud::HudOperations;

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
    ops.kill_port_owner =
        [](std::uint16_t,
           const host_inspect::KillGuard&) -> host_inspect::Result<host_inspect::KillResult> {
      ADD_FAILURE() << "nothing may be killed here";
      return host_inspect::fail("no");
    };
    return ops;
  }
};

// The reply of the HUD's routes, or of the metrics server's over the same
// metrics probe.
using Routes = HttpResponse (*)(const HttpRequest&, const HudOperations&, const http::Access&);

HttpResponse hud_routes(const HttpRequest& request, const HudOperations& ops,
                        const http::Access& access) {
  return hud::route_request(request, k_port, ops, access);
}

HttpResponse metrics_routes(const HttpRequest& request, const HudOperations& ops,
                            const http::Access& access) {
  return http::route_request(request, k_port, MetricsOperations{ops.metrics}, access,
                             metrics_route_table());
}

TEST(MetricsRoutes, BothTablesServeTheTextReadOnlyToo) {
  FakeProbes probes;
  const HudOperations ops = probes.operations();
  const struct {
    const char* what;
    bool read_only;
    Routes route;
    std::string host;
  } cases[] = {
      {"HUD", false, hud_routes, "127.0.0.1:6060"},
      {"read-only HUD", true, hud_routes, "localhost:6060"},
      {"metrics server", false, metrics_routes, ""},
      // Prometheus names the machine it scrapes: any Host is served there.
      {"metrics server, a machine's name", false, metrics_routes, "web-1.internal:9464"},
  };
  for (const auto& c : cases) {
    http::Access access;
    access.read_only = c.read_only;
    const HttpResponse response = c.route(request("GET", "/metrics", c.host), ops, access);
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
                                                        {"HEAD", "/"},
                                                        {"OPTIONS", "/api/kill"}}) {
    const HttpResponse response = metrics_routes(request(method, path), ops, {});
    EXPECT_EQ(response.status, "404 Not Found") << method << " " << path;
  }
  EXPECT_EQ(probes.metrics_calls, 0);
}

// Plain HTTP on the metrics server: a query string changes nothing, HEAD is
// GET without the body, other methods on /metrics are 405 with Allow, and
// no reply carries cross-origin headers. The HUD's /metrics stays as it was.
TEST(MetricsRoutes, TheMetricsServerSpeaksPlainHttp) {
  FakeProbes probes;
  const HudOperations ops = probes.operations();
  const HttpResponse query = metrics_routes(request("GET", "/metrics?x=1&name[]=y"), ops, {});
  EXPECT_EQ(query.status, "200 OK");
  EXPECT_EQ(query.body, "velarion_listening_sockets 1\n");
  const HttpResponse head = metrics_routes(request("HEAD", "/metrics"), ops, {});
  EXPECT_EQ(head.status, "200 OK");
  EXPECT_EQ(http::serialize_response(head, k_port, false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
            "Content-Length: 29\r\nConnection: close\r\nX-Frame-Options: DENY\r\n"
            "Content-Security-Policy: frame-ancestors 'none'\r\n\r\n");
  EXPECT_EQ(probes.metrics_calls, 2);
  for (const std::string method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    const HttpResponse refused = metrics_routes(request(method, "/metrics?x"), ops, {});
    EXPECT_EQ(refused.status, "405 Method Not Allowed") << method;
    EXPECT_EQ(refused.allow, "GET, HEAD") << method;
  }
  EXPECT_EQ(probes.metrics_calls, 2);
  const http::Service served = http::route_service(metrics_route_table(), MetricsOperations{});
  EXPECT_FALSE(served.cross_origin);
  EXPECT_TRUE(served.calls_probe(request("HEAD", "/metrics?x=1")));

  // The HUD keeps its own replies: the path whole, HEAD not served.
  EXPECT_EQ(hud_routes(request("GET", "/metrics?x=1", "127.0.0.1:6060"), ops, {}).status,
            "404 Not Found");
  EXPECT_EQ(hud_routes(request("HEAD", "/metrics", "127.0.0.1:6060"), ops, {}).status,
            "404 Not Found");
}

TEST(MetricsRoutes, AFailedScanFailsTheScrape) {
  FakeProbes probes;
  probes.fail = true;
  const HttpResponse response = metrics_routes(request("GET", "/metrics"), probes.operations(), {});
  EXPECT_EQ(response.status, "500 Internal Server Error");
  EXPECT_EQ(response.body, "{\"error\":\"cannot list the listening sockets: netlink said no\"}");
}

}  // namespace
}  // namespace studio::metrics
