// The Web HUD's answers, with the probes replaced by fakes that record their
// calls: routes, request bodies, the webhook, the port report, and the Host,
// Origin and access checks over the HUD's table. (The end-to-end tests repeat
// the main paths against the real probes.)
#include "hud/routes.hpp"

#include "host_inspect/json.hpp"
#include "hud/page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace studio::hud {
namespace {

using host_inspect::ContainerSummary;
using host_inspect::KillResult;
using host_inspect::ListeningPort;
using http::HttpHeader;
using http::HttpRequest;

constexpr std::uint16_t k_port = 6060;

const ListeningPort k_web{"TCP", "127.0.0.1:8080", 8080, "LISTENING", 4242, "node<b>\"&"};

// Probes that answer from fixed records and write down what they were asked.
struct FakeProbes {
  std::vector<std::string> calls;
  bool fail = false;

  HudOperations operations() {
    HudOperations ops;
    ops.scan_ports = [this]() -> host_inspect::Result<std::vector<ListeningPort>> {
      calls.push_back("scan");
      if (fail) {
        return host_inspect::fail("netlink said no");
      }
      return std::vector<ListeningPort>{k_web};
    };
    ops.lookup_port_owner =
        [this](std::uint16_t port) -> host_inspect::Result<std::optional<ListeningPort>> {
      calls.push_back("lookup " + std::to_string(port));
      if (fail) {
        return host_inspect::fail("netlink said no");
      }
      return port == 8080 ? std::optional(k_web) : std::nullopt;
    };
    ops.kill_port_owner =
        [this](std::uint16_t port,
               const host_inspect::KillGuard& guard) -> host_inspect::Result<KillResult> {
      calls.push_back("kill " + std::to_string(port) +
                      (guard.expected_pid ? " pid " + std::to_string(*guard.expected_pid) : ""));
      if (fail) {
        return host_inspect::fail("Failed to terminate PID 4242");
      }
      return KillResult{port, 4242, "node", true, "terminated"};
    };
    ops.list_containers = [this]() -> host_inspect::Result<std::vector<ContainerSummary>> {
      calls.push_back("containers");
      if (fail) {
        return host_inspect::fail("docker did not answer within 30 s; it was ended");
      }
      return std::vector<ContainerSummary>{{"c0ffee", "img:1", "web", "Up 1 second", ""}};
    };
    ops.container_usage = [this] {
      calls.push_back("usage");
      host_inspect::ContainerUsage measured;
      measured.id = "c0ffee";
      measured.name = "web";
      measured.cpu_known = true;
      measured.cpu_percent = 12.5;
      measured.memory_bytes = 1024;
      measured.memory_limit_bytes = 4096;
      measured.memory_percent = 25;
      host_inspect::ContainerUsage first_reading = measured;
      first_reading.id = "d00d";
      first_reading.name = "db";
      first_reading.cpu_known = false;
      return std::vector<host_inspect::ContainerUsage>{measured, first_reading};
    };
    ops.restart_container = [this](std::string_view name) -> host_inspect::Result<std::string> {
      calls.push_back("restart " + std::string(name));
      if (fail) {
        return host_inspect::fail("Failed to restart container: no such container\n");
      }
      return "Container '" + std::string(name) + "' restarted successfully.";
    };
    ops.collect_snapshot = [this] {
      calls.push_back("snapshot");
      return host_inspect::TelemetrySnapshot{1, {k_web}, 0, {}, false};
    };
    ops.offer_update =
        [this](const self_update::UpdateMetadata& notice) -> host_inspect::Result<void> {
      calls.push_back("offer " + notice.version_available + " " + notice.download_url + " " +
                      notice.sha256 + (notice.mandatory ? " mandatory " : " ") +
                      notice.signature_hex.value_or("unsigned"));
      if (fail) {
        return host_inspect::fail("The updater could not be set up: WinHttpOpen failed");
      }
      return {};
    };
    ops.inspect_port = [](std::uint16_t port) -> host_inspect::Result<host_inspect::PortReport> {
      host_inspect::PortReport report;
      report.port = port;
      return report;
    };
    return ops;
  }
};

HttpRequest request(std::string method, std::string path, std::string body = "",
                    std::vector<HttpHeader> headers = {}) {
  return HttpRequest{std::move(method), std::move(path), std::move(body), std::move(headers)};
}

struct RouteCase {
  HttpRequest request;
  std::string status;
  std::string content_type;
  std::string body;
  std::vector<std::string> calls;
};

const std::string k_json = "application/json";
const std::string k_plain = "text/plain";
const std::string k_web_json =
    R"({"protocol":"TCP","local_addr":"127.0.0.1:8080","port":8080,"state":"LISTENING","pid":4242,"process_name":"node<b>\"&"})";

std::string kill_json(int port) {
  return R"({"port":)" + std::to_string(port) +
         R"(,"pid":4242,"process_name":"node","success":true,"message":"terminated"})";
}

TEST(HudRoutes, EachRouteCallsItsProbeAndAnswersWithItsRecords) {
  const RouteCase cases[] = {
      {request("GET", "/api/ports"), "200 OK", k_json, "[" + k_web_json + "]", {"scan"}},
      {request("GET", "/api/snapshot"),
       "200 OK",
       k_json,
       R"({"active_ports_count":1,"listening_ports":[)" + k_web_json +
           R"(],"containers_count":0,"containers":[],"docker_available":false})",
       {"snapshot"}},
      {request("GET", "/api/containers"),
       "200 OK",
       k_json,
       R"([{"id":"c0ffee","image":"img:1","name":"web","status":"Up 1 second","ports":""}])",
       {"containers"}},
      {request("GET", "/api/containers/usage"),
       "200 OK",
       k_json,
       R"([{"id":"c0ffee","name":"web","cpu_percent":12.5,"memory_bytes":1024,)"
       R"("memory_limit_bytes":4096,"memory_percent":25.0},{"id":"d00d","name":"db",)"
       R"("cpu_percent":null,"memory_bytes":1024,"memory_limit_bytes":4096,"memory_percent":25.0}])",
       {"usage"}},
      {request("GET", "/api/find/8080"), "200 OK", k_json, k_web_json, {"lookup 8080"}},
      {request("GET", "/api/find/+8080"), "200 OK", k_json, k_web_json, {"lookup 8080"}},
      {request("GET", "/api/find/9"),
       "404 Not Found",
       k_json,
       R"({"error":"Port 9 is not bound"})",
       {"lookup 9"}},
      {request("GET", "/api/find/abc"),
       "404 Not Found",
       k_json,
       R"({"error":"Port 0 is not bound"})",
       {"lookup 0"}},
      {request("GET", "/api/find/70000"),
       "404 Not Found",
       k_json,
       R"({"error":"Port 0 is not bound"})",
       {"lookup 0"}},
      {request("GET", "/api/find/"),
       "404 Not Found",
       k_json,
       R"({"error":"Port 0 is not bound"})",
       {"lookup 0"}},
      {request("POST", "/api/kill", R"({"port":8080})"),
       "200 OK",
       k_json,
       kill_json(8080),
       {"kill 8080"}},
      {request("POST", "/api/restart", R"({"id_or_name":"we\"b'<x>"})"),
       "200 OK",
       k_json,
       R"({"message":"Container 'we\"b'<x>' restarted successfully.","success":true})",
       {"restart we\"b'<x>"}},
      {request("POST", "/api/restart", R"({"id_or_name":7})"),
       "200 OK",
       k_json,
       R"({"message":"Container '' restarted successfully.","success":true})",
       {"restart "}},
      {request("OPTIONS", "/api/kill"), "200 OK", k_plain, "", {}},
      {request("OPTIONS", "/anything?at=all"), "200 OK", k_plain, "", {}},
  };
  for (const auto& c : cases) {
    FakeProbes probes;
    const auto response = route_request(c.request, k_port, probes.operations());
    const std::string name = c.request.method + " " + c.request.path;
    EXPECT_EQ(response.status, c.status) << name;
    EXPECT_EQ(response.content_type, c.content_type) << name;
    EXPECT_EQ(response.body, c.body) << name;
    EXPECT_EQ(probes.calls, c.calls) << name;
  }
}

TEST(HudRoutes, ThePageForBothOfItsPaths) {
  for (const std::string path : {"/", "/index.html"}) {
    FakeProbes probes;
    const auto response = route_request(request("GET", path), k_port, probes.operations());
    EXPECT_EQ(response.status, "200 OK");
    EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(response.body, hud_page());
    EXPECT_TRUE(probes.calls.empty());
  }
  EXPECT_TRUE(hud_page().starts_with("<!DOCTYPE html>"));
}

TEST(HudRoutes, AnythingElseIsThePlainNotFoundAndRunsNothing) {
  const HttpRequest requests[] = {
      request("GET", "/api/snapshot?t=1"),
      request("get", "/api/ports"),
      request("GET", "/api/ports/"),
      request("GET", "/api/find"),
      request("GET", "/API/PORTS"),
      request("POST", "/api/ports"),
      request("GET", "/api/kill"),
      request("PUT", "/api/kill", R"({"port":8080})"),
      request("DELETE", "/"),
      request("GET", "/index.htm"),
      request("GET", "/api/update"),
      request("POST", "/api/update/", R"({"version_available":"1.0.1"})"),
  };
  for (const auto& r : requests) {
    FakeProbes probes;
    const auto response = route_request(r, k_port, probes.operations());
    EXPECT_EQ(response.status, "404 Not Found") << r.method << " " << r.path;
    EXPECT_EQ(response.content_type, "text/plain");
    EXPECT_EQ(response.body, "Not Found");
    EXPECT_TRUE(probes.calls.empty()) << r.method << " " << r.path;
  }
}

TEST(HudRoutes, TheKillBodysPortIsANonNegativeIntegerUpTo65535) {
  const std::pair<std::string, int> cases[] = {
      {R"({"port":65535})", 65535},
      {R"({"port":0})", 0},
      {R"({"port":70000})", 0},  // above 65535 names no port; never 70000 % 65536
      {R"({"port":65536})", 0},
      {R"({"port":18446744073709551615})", 0},
      {R"({"port":18446744073709551616})", 0},
      {R"({"port":"8080"})", 0},
      {R"({"port":8080.0})", 0},
      {R"({"port":8e3})", 0},
      {R"({"port":-1})", 0},
      {R"({"port":true})", 0},
      {R"({"port":null})", 0},
      {R"({"other":8080})", 0},
      {R"([8080])", 0},
      {R"({"port":8080} trailing)", 0},
      {R"({"port":80)", 0},
      {"", 0},
      {" \r\n\t{\"port\" : 8080}\n", 8080},
      {R"({"port":1,"port":8080})", 8080},
  };
  for (const auto& [body, port] : cases) {
    FakeProbes probes;
    const auto response =
        route_request(request("POST", "/api/kill", body), k_port, probes.operations());
    EXPECT_EQ(probes.calls, std::vector<std::string>{"kill " + std::to_string(port)}) << body;
    EXPECT_EQ(response.body, kill_json(port)) << body;
  }
}

TEST(HudRoutes, KillActsOnThePidThePageShowedAndNeverOnTheHudsOwnPort) {
  struct Case {
    std::string body;
    std::string status;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {R"({"port":8080,"pid":4242,"process_name":"node"})", "200 OK", {"kill 8080 pid 4242"}},
      {R"({"port":8080,"pid":-1})", "200 OK", {"kill 8080"}},
      {R"({"port":6060,"pid":77,"process_name":"velarion-container"})", "403 Forbidden", {}},
  };
  for (const auto& c : cases) {
    FakeProbes probes;
    const auto response =
        route_request(request("POST", "/api/kill", c.body), k_port, probes.operations());
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(probes.calls, c.calls) << c.body;
  }
  FakeProbes probes;
  const auto own =
      route_request(request("POST", "/api/kill", R"({"port":6060})"), k_port, probes.operations());
  EXPECT_EQ(own.body, R"({"error":"Refusing to free port 6060: it is this Web HUD's own port"})");
  const auto hook = route_request(
      request("POST", "/api/webhook/alert", R"({"event":"kill_conflict","port":6060})"), k_port,
      probes.operations());
  EXPECT_EQ(hook.body,
            R"({"payload":{"action":"failed","error":"Refusing to free port 6060: it is this )"
            R"(Web HUD's own port"},"webhook_status":"processed"})");
  EXPECT_EQ(probes.calls, std::vector<std::string>{});
}

TEST(HudRoutes, AProbesErrorIs500WithTheErrorObject) {
  const std::pair<HttpRequest, std::string> cases[] = {
      {request("GET", "/api/ports"), R"({"error":"netlink said no"})"},
      {request("GET", "/api/find/8080"), R"({"error":"netlink said no"})"},
      {request("GET", "/api/containers"),
       R"({"error":"docker did not answer within 30 s; it was ended"})"},
      {request("POST", "/api/kill", R"({"port":8080})"),
       R"({"error":"Failed to terminate PID 4242"})"},
      {request("POST", "/api/restart", R"({"id_or_name":"gone"})"),
       R"({"error":"Failed to restart container: no such container\n"})"},
  };
  for (const auto& [r, body] : cases) {
    FakeProbes probes;
    probes.fail = true;
    const auto response = route_request(r, k_port, probes.operations());
    EXPECT_EQ(response.status, "500 Internal Server Error") << r.path;
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(response.body, body);
  }
}

// The routes that change something, each with a body that would act.
const HttpRequest k_actions[] = {
    request("POST", "/api/kill", R"({"port":8080})"),
    request("POST", "/api/restart", R"({"id_or_name":"web"})"),
    request("POST", "/api/webhook/alert", R"({"event":"kill_conflict","port":8080})"),
    request("POST", "/api/update", "{}"),
};

TEST(HudAccess, ReadOnlyRefusesEveryActionWith403AndKeepsReading) {
  const http::Access read_only{.read_only = true, .refuse_actor = {}};
  for (const auto& r : k_actions) {
    FakeProbes probes;
    const auto response = route_request(r, k_port, probes.operations(), read_only);
    EXPECT_EQ(response.status, "403 Forbidden") << r.path;
    EXPECT_EQ(response.body,
              R"x({"error":"Forbidden: this Web HUD is read-only (started with --read-only)"})x");
    EXPECT_TRUE(probes.calls.empty()) << r.path;
  }
  FakeProbes probes;
  EXPECT_EQ(
      route_request(request("GET", "/api/ports"), k_port, probes.operations(), read_only).status,
      "200 OK");
  EXPECT_EQ(route_request(request("GET", "/api/mode"), k_port, probes.operations(), read_only).body,
            R"({"read_only":true})");
  EXPECT_EQ(route_request(request("GET", "/api/mode"), k_port, probes.operations()).body,
            R"({"read_only":false})");
}

TEST(HudAccess, AClientThatMayNotActIsRefusedWithTheReasonOnlyForActions) {
  int asked = 0;
  const http::Access other_user{
      .read_only = false, .refuse_actor = [&]() -> std::optional<std::string> {
        ++asked;
        return "Forbidden: the client runs as uid 65534, not as this Web HUD's user";
      }};
  for (const auto& r : k_actions) {
    FakeProbes probes;
    const auto response = route_request(r, k_port, probes.operations(), other_user);
    EXPECT_EQ(response.status, "403 Forbidden") << r.path;
    EXPECT_EQ(response.body,
              R"({"error":"Forbidden: the client runs as uid 65534, not as this Web HUD's user"})");
    EXPECT_TRUE(probes.calls.empty()) << r.path;
  }
  EXPECT_EQ(asked, 4);
  for (const std::string path : {"/", "/api/ports", "/api/snapshot", "/api/find/8080"}) {
    FakeProbes probes;
    EXPECT_EQ(route_request(request("GET", path), k_port, probes.operations(), other_user).status,
              "200 OK")
        << path;
  }
  EXPECT_EQ(asked, 4);  // reading never asks who the client is
}

TEST(HudRoutes, AHandlerThatThrowsIs500WithTheErrorObject) {
  FakeProbes probes;
  HudOperations ops = probes.operations();
  ops.scan_ports = []() -> host_inspect::Result<std::vector<ListeningPort>> {
    throw std::bad_alloc();
  };
  ops.list_containers = []() -> host_inspect::Result<std::vector<ContainerSummary>> {
    throw std::runtime_error("docker output too large");
  };
  const auto ports = route_request(request("GET", "/api/ports"), k_port, ops);
  EXPECT_EQ(ports.status, "500 Internal Server Error");
  EXPECT_EQ(ports.body, R"({"error":"Internal error: std::bad_alloc"})");
  EXPECT_EQ(route_request(request("GET", "/api/containers"), k_port, ops).body,
            R"({"error":"Internal error: docker output too large"})");
}

TEST(HudRoutes, TheIconIsServedFromMemory) {
  const auto icon = route_request(request("GET", "/favicon.ico"), k_port);
  EXPECT_EQ(icon.status, "200 OK");
  EXPECT_EQ(icon.content_type, "image/svg+xml");
  EXPECT_TRUE(icon.body.starts_with("<svg ")) << icon.body;
}

const std::string k_notice =
    R"({"version_available":"1.0.1","download_url":"https://example.net/r","sha256":"ab12",)"
    R"("mandatory":true,"signature_hex":"cd34","channel":"stable"})";

TEST(HudUpdateRoute, AValidNoticeIsHandedToTheUpdater) {
  const std::pair<std::string, std::string> cases[] = {
      {k_notice, "offer 1.0.1 https://example.net/r ab12 mandatory cd34"},
      {R"({"sha256":"ab12","download_url":"http://127.0.0.1:9/r","version_available":"0.1"})",
       "offer 0.1 http://127.0.0.1:9/r ab12 unsigned"},
  };
  for (const auto& [body, call] : cases) {
    FakeProbes probes;
    const auto response =
        route_request(request("POST", "/api/update", body), k_port, probes.operations());
    EXPECT_EQ(response.status, "200 OK") << body;
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(response.body, R"({"status":"offered"})");
    EXPECT_EQ(probes.calls, std::vector<std::string>{call}) << body;
  }
}

TEST(HudUpdateRoute, ABodyThatIsNoNoticeIs400WithTheReasonAndOffersNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version_available":"1.0.1","download_url":"u"})", "missing field `sha256`"},
      {R"({"download_url":"u","sha256":"ab"})", "missing field `version_available`"},
      {R"({"version_available":"1.0.1","version_available":"1.0.2"})",
       "duplicate field `version_available`"},
      {R"({"version_available":"1.0.1","download_url":"u","sha256":7})",
       "invalid type for field `sha256`: expected a string"},
      {"", "The update notice is not valid JSON: at byte 0, the body is empty"},
      {k_notice + "x",
       "The update notice is not valid JSON: at byte 144, more text follows the JSON value"},
      {R"({"version_available":"1.0.1",)",
       "The update notice is not valid JSON: at byte 29, the text ends before the JSON value "
       "does"},
      {R"({"version_available":1.0.1})",
       "The update notice is not valid JSON: at byte 25, the character \".\" cannot stand "
       "there"},
      {"[]", "an update notice must be a JSON object"},
  };
  for (const auto& [body, message] : cases) {
    FakeProbes probes;
    const auto response =
        route_request(request("POST", "/api/update", body), k_port, probes.operations());
    EXPECT_EQ(response.status, "400 Bad Request") << body;
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(response.body,
              host_inspect::write_compact(host_inspect::JsonObject{{"error", message}}))
        << body;
    EXPECT_TRUE(probes.calls.empty()) << body;
  }
}

TEST(HudUpdateRoute, WithoutAnUpdaterAValidNoticeIs500) {
  FakeProbes probes;
  probes.fail = true;
  const auto response =
      route_request(request("POST", "/api/update", k_notice), k_port, probes.operations());
  EXPECT_EQ(response.status, "500 Internal Server Error");
  EXPECT_EQ(response.body, R"({"error":"The updater could not be set up: WinHttpOpen failed"})");
  EXPECT_EQ(route_request(request("POST", "/api/update", k_notice), k_port).body,
            R"({"error":"This Web HUD has no updater"})");
}

TEST(HudUpdateRoute, ANoticeFromAnotherSiteIsRefusedAndOffersNothing) {
  const std::vector<HttpHeader> refused[] = {
      {{"Origin", "http://evil.example"}},
      {{"Host", "evil.example:6060"}},
      {{"Origin", "http://localhost:6060"}, {"Host", "rebound.example:6060"}},
  };
  for (const auto& headers : refused) {
    FakeProbes probes;
    const auto response = route_request(request("POST", "/api/update", k_notice, headers), k_port,
                                        probes.operations());
    EXPECT_EQ(response.status, "403 Forbidden") << headers.front().value;
    EXPECT_TRUE(probes.calls.empty()) << headers.front().value;
  }
  FakeProbes probes;
  const auto page =
      route_request(request("POST", "/api/update", k_notice, {{"Origin", "http://127.0.0.1:6060"}}),
                    k_port, probes.operations());
  EXPECT_EQ(page.status, "200 OK");
  EXPECT_EQ(probes.calls.size(), 1U);
}

TEST(HudWebhook, KillsOnlyForAKillConflictWithAPort) {
  struct Case {
    std::string body;
    bool fail;
    std::string reply;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {R"({"event":"kill_conflict","port":8080})",
       false,
       R"({"payload":{"action":"killed","result":{"message":"terminated","pid":4242,"port":8080,"process_name":"node","success":true}},"webhook_status":"processed"})",
       {"kill 8080"}},
      {R"({"event":"kill_conflict","port":8080})",
       true,
       R"({"payload":{"action":"failed","error":"Failed to terminate PID 4242"},"webhook_status":"processed"})",
       {"kill 8080"}},
      {R"({"event":"kill_conflict","port":70000})",
       false,
       R"({"payload":{"action":"killed","result":{"message":"terminated","pid":4242,"port":0,"process_name":"node","success":true}},"webhook_status":"processed"})",
       {"kill 0"}},
      {R"({"event":"kill_conflict"})",
       false,
       R"({"payload":{"action":"received","event":"kill_conflict"},"webhook_status":"processed"})",
       {}},
      {R"({"event":"kill_conflict","port":"8080"})",
       false,
       R"({"payload":{"action":"received","event":"kill_conflict"},"webhook_status":"processed"})",
       {}},
      {R"({"event":"Kill_Conflict","port":8080})",
       false,
       R"({"payload":{"action":"received","event":"Kill_Conflict","port":8080},"webhook_status":"processed"})",
       {}},
      {R"({"port":3000})",
       false,
       R"({"payload":{"action":"received","event":"unknown","port":3000},"webhook_status":"processed"})",
       {}},
      {"not json",
       false,
       R"({"payload":{"action":"received","event":"unknown"},"webhook_status":"processed"})",
       {}},
      {R"({"event":["x"],"port":-5})",
       false,
       R"({"payload":{"action":"received","event":"unknown"},"webhook_status":"processed"})",
       {}},
  };
  for (const auto& c : cases) {
    FakeProbes probes;
    probes.fail = c.fail;
    const auto response =
        route_request(request("POST", "/api/webhook/alert", c.body), k_port, probes.operations());
    EXPECT_EQ(response.status, "200 OK") << c.body;
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(response.body, c.reply) << c.body;
    EXPECT_EQ(probes.calls, c.calls) << c.body;
  }
}

TEST(HudRoutes, OnlyTheHudsOwnHostAndOriginAreServed) {
  struct Case {
    std::string method;
    std::vector<HttpHeader> headers;
    bool served;
  };
  const Case cases[] = {
      {"GET", {}, true},
      {"GET", {{"Host", "127.0.0.1:6060"}}, true},
      {"GET", {{"host", "LOCALHOST:6060"}}, true},
      {"GET", {{"Host", "localhost"}}, false},
      {"GET", {{"Host", "localhost:6061"}}, false},
      {"GET", {{"Host", "evil.example:6060"}}, false},
      {"GET", {{"Host", "127.0.0.1.example.net:6060"}}, false},
      {"GET", {{"Host", ""}}, false},
      {"GET", {{"Host", "localhost:6060"}, {"Host", "evil.example"}}, false},
      {"OPTIONS", {{"Host", "evil.example"}}, false},
      // Reading is guarded by the browser's own rule (the allowed origin is the HUD's).
      {"GET", {{"Origin", "http://evil.example"}}, true},
      {"POST", {{"Origin", "http://localhost:6060"}}, true},
      {"POST", {{"Origin", "http://127.0.0.1:6060"}, {"Host", "127.0.0.1:6060"}}, true},
      {"POST", {{"Origin", "http://evil.example"}}, false},
      {"POST", {{"Origin", "null"}}, false},
      {"POST", {{"Origin", "https://localhost:6060"}}, false},
      {"POST", {{"Origin", "http://localhost:6060.evil.example"}}, false},
      {"POST", {{"Origin", "http://localhost"}}, false},
  };
  for (const auto& c : cases) {
    FakeProbes probes;
    const std::string path = c.method == "POST" ? "/api/kill" : "/api/ports";
    const auto response = route_request(request(c.method, path, R"({"port":8080})", c.headers),
                                        k_port, probes.operations());
    std::string name = c.method;
    for (const auto& h : c.headers) {
      name += " " + h.name + ": " + h.value;
    }
    if (c.served) {
      EXPECT_EQ(response.status, "200 OK") << name;
    } else {
      EXPECT_EQ(response.status, "403 Forbidden") << name;
      EXPECT_EQ(response.content_type, "application/json");
      EXPECT_TRUE(response.body.starts_with(R"({"error":"Forbidden: the )")) << response.body;
      EXPECT_TRUE(probes.calls.empty()) << name;
    }
  }
}

TEST(HudRoutes, OnPort80TheHostMayLeaveThePortOut) {
  FakeProbes probes;
  const auto served = route_request(request("GET", "/api/ports", "", {{"Host", "localhost"}}), 80,
                                    probes.operations());
  EXPECT_EQ(served.status, "200 OK");
  const auto origin = route_request(
      request("POST", "/api/kill", "", {{"Origin", "http://127.0.0.1"}}), 80, probes.operations());
  EXPECT_EQ(origin.status, "200 OK");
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
}  // namespace studio::hud
