#include "hud/routes.hpp"

#include "host_inspect/containers.hpp"
#include "host_inspect/json.hpp"
#include "host_inspect/port_kill.hpp"
#include "host_inspect/port_report.hpp"
#include "host_inspect/port_scanner.hpp"
#include "host_inspect/text.hpp"
#include "hud/page.hpp"
#include "metrics/metrics.hpp"
#include "report/json_output.hpp"

#include <fmt/format.h>

namespace studio::ui {

namespace {

using host_inspect::equals_ignoring_ascii_case;
using host_inspect::JsonObject;

constexpr std::string_view k_ok = "200 OK";
constexpr std::string_view k_bad_request = "400 Bad Request";
constexpr std::string_view k_forbidden = "403 Forbidden";
constexpr std::string_view k_not_found = "404 Not Found";
constexpr std::string_view k_server_error = "500 Internal Server Error";

constexpr std::string_view k_html = "text/html; charset=utf-8";
constexpr std::string_view k_json = "application/json";
constexpr std::string_view k_plain = "text/plain";

HttpResponse json_reply(std::string_view status, std::string body) {
  return HttpResponse{status, k_json, std::move(body)};
}

HttpResponse error_reply(std::string_view status, std::string message) {
  JsonObject error = JsonObject::object();
  error["error"] = std::move(message);
  return json_reply(status, host_inspect::write_compact(error));
}

HttpResponse plain_not_found() { return HttpResponse{k_not_found, k_plain, "Not Found"}; }

// A request body as JSON; an empty object when it is empty or no JSON text.
JsonObject body_json(std::string_view body) {
  auto parsed = host_inspect::parse_json(body);
  return parsed ? std::move(*parsed) : JsonObject::object();
}

// A port from a JSON member: a non-negative integer; above 65535 it names no
// port and counts as 0, so that 70000 never reaches port 4464. Nothing when
// the member is missing or of another type.
std::optional<std::uint16_t> json_port(const JsonObject& body) {
  const JsonObject* member = host_inspect::find_member(body, "port");
  if (member == nullptr || !member->is_number_unsigned()) {
    return std::nullopt;
  }
  const auto value = member->get<std::uint64_t>();
  return value <= 65535 ? static_cast<std::uint16_t>(value) : std::uint16_t{0};
}

std::string json_text(const JsonObject& body, std::string_view key, std::string fallback) {
  const JsonObject* member = host_inspect::find_member(body, key);
  return member != nullptr && member->is_string() ? member->get<std::string>() : fallback;
}

// 127.0.0.1:PORT or localhost:PORT (without the port where it is HTTP's own, 80).
bool names_this_hud(std::string_view authority, std::uint16_t port) {
  const std::string suffix = fmt::format(":{}", port);
  for (const std::string_view host : {"127.0.0.1", "localhost"}) {
    if (equals_ignoring_ascii_case(authority, std::string(host) + suffix) ||
        (port == 80 && equals_ignoring_ascii_case(authority, host))) {
      return true;
    }
  }
  return false;
}

// Why the request is refused, or nothing. A page of another site can send
// requests here (and, by DNS rebinding, under a name of its own), so the
// browser's Host and Origin headers must name the HUD itself; clients that
// send neither (curl, scripts) are served.
std::optional<std::string> refusal(const HttpRequest& request, std::uint16_t port) {
  for (const auto host : header_values(request, "Host")) {
    if (!names_this_hud(host, port)) {
      return "Forbidden: the Host header does not name this Web HUD";
    }
  }
  if (request.method == "POST") {
    for (auto origin : header_values(request, "Origin")) {
      if (!origin.starts_with("http://") || !names_this_hud(origin.substr(7), port)) {
        return "Forbidden: the Origin header does not name this Web HUD";
      }
    }
  }
  return std::nullopt;
}

HttpResponse page_route(const RouteInput&) {
  return HttpResponse{k_ok, k_html, std::string(hud_page())};
}

HttpResponse ports_route(const RouteInput& input) {
  auto ports = input.operations.scan_ports();
  if (!ports) {
    return error_reply(k_server_error, ports.error().message);
  }
  return json_reply(k_ok, host_inspect::compact_json(*ports));
}

HttpResponse snapshot_route(const RouteInput& input) {
  return json_reply(k_ok, host_inspect::compact_json(input.operations.collect_snapshot()));
}

HttpResponse containers_route(const RouteInput& input) {
  return json_reply(k_ok, host_inspect::compact_json(input.operations.list_containers()));
}

HttpResponse lookup_route(const RouteInput& input) {
  const std::uint16_t port = host_inspect::parse_unsigned<std::uint16_t>(input.rest).value_or(0);
  auto owner = input.operations.lookup_port_owner(port);
  if (!owner) {
    return error_reply(k_server_error, owner.error().message);
  }
  if (!*owner) {
    return error_reply(k_not_found, fmt::format("Port {} is not bound", port));
  }
  return json_reply(k_ok, host_inspect::compact_json(**owner));
}

// What a kill from this HUD may do: never end the HUD itself, and, when the
// page names the PID it showed, act only while that PID holds the port.
host_inspect::KillGuard kill_guard(const JsonObject& request) {
  host_inspect::KillGuard guard;
  const JsonObject* pid = host_inspect::find_member(request, "pid");
  if (pid != nullptr && pid->is_number_unsigned() && pid->get<std::uint64_t>() <= UINT32_MAX) {
    guard.expected_pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
  }
  const auto own = host_inspect::own_process_and_ancestors();
  if (!own.empty()) {
    guard.spared_pids.push_back(own.front());
  }
  guard.spared_reason = "it is this Web HUD";
  return guard;
}

std::optional<std::string> own_port_refusal(std::uint16_t port, std::uint16_t hud_port) {
  if (port != 0 && port == hud_port) {
    return fmt::format("Refusing to free port {}: it is this Web HUD's own port", port);
  }
  return std::nullopt;
}

HttpResponse kill_route(std::string_view body, std::uint16_t hud_port, const HudOperations& ops) {
  const JsonObject request = body_json(body);
  const std::uint16_t port = json_port(request).value_or(0);
  if (auto refused = own_port_refusal(port, hud_port)) {
    return error_reply(k_forbidden, std::move(*refused));
  }
  auto result = ops.kill_port_owner(port, kill_guard(request));
  if (!result) {
    return error_reply(k_server_error, result.error().message);
  }
  return json_reply(k_ok, host_inspect::compact_json(*result));
}

HttpResponse restart_route(std::string_view body, const HudOperations& ops) {
  auto message = ops.restart_container(json_text(body_json(body), "id_or_name", ""));
  if (!message) {
    return error_reply(k_server_error, message.error().message);
  }
  JsonObject reply = JsonObject::object();
  reply["message"] = std::move(*message);
  reply["success"] = true;
  return json_reply(k_ok, host_inspect::write_compact(reply));
}

HttpResponse webhook_route(std::string_view body, std::uint16_t hud_port,
                           const HudOperations& ops) {
  const JsonObject request = body_json(body);
  const std::string event = json_text(request, "event", "unknown");
  const std::optional<std::uint16_t> port = json_port(request);
  JsonObject action = JsonObject::object();
  if (port && event == "kill_conflict") {
    if (auto refused = own_port_refusal(*port, hud_port)) {
      action["action"] = "failed";
      action["error"] = std::move(*refused);
    } else if (auto result = ops.kill_port_owner(*port, kill_guard(JsonObject::object()))) {
      action["action"] = "killed";
      action["result"] = host_inspect::kill_result_object(*result);
    } else {
      action["action"] = "failed";
      action["error"] = result.error().message;
    }
  } else {
    action["action"] = "received";
    action["event"] = event;
    if (port) {
      action["port"] = *port;
    }
  }
  JsonObject reply = JsonObject::object();
  reply["payload"] = std::move(action);
  reply["webhook_status"] = "processed";
  return json_reply(k_ok, host_inspect::write_compact(reply));
}

// Why `text` is no JSON text, in the reader's position (a byte count) and a
// reason of this program's own; nothing when it is one.
std::optional<std::string> json_syntax_error(std::string_view text) {
  struct Reader : nlohmann::json_sax<JsonObject> {
    int depth = 0;
    bool complete = false;
    std::optional<std::size_t> failed_at;
    bool value() {
      complete = depth == 0;
      return true;
    }
    bool open() {
      ++depth;
      return true;
    }
    bool close() {
      complete = --depth == 0;
      return true;
    }
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
      failed_at = position;
      return false;
    }
  };
  Reader reader;
  (void)JsonObject::sax_parse(text.begin(), text.end(), &reader);
  if (!reader.failed_at) {
    return std::nullopt;
  }
  const std::size_t at = std::min(*reader.failed_at, text.size());
  std::string reason;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    reason = "the body is empty";
  } else if (reader.complete) {
    reason = "more text follows the JSON value";
  } else if (at >= text.size()) {
    reason = "the text ends before the JSON value does";
  } else {
    reason = fmt::format("the character {} cannot stand there",
                         host_inspect::write_compact(JsonObject(std::string(1, text[at - 1]))));
  }
  return fmt::format("The update notice is not valid JSON: at byte {}, {}", at, reason);
}

// An update notice: one that is no notice is refused with the reason; a valid
// one goes to the updater, which takes it or not and installs in the
// background, printing its progress.
HttpResponse update_route(std::string_view body, const HudOperations& ops) {
  if (auto syntax = json_syntax_error(body)) {
    return error_reply(k_bad_request, std::move(*syntax));
  }
  auto notice = self_update::parse_update_metadata(body);
  if (!notice) {
    return error_reply(k_bad_request, notice.error().message);
  }
  if (auto offered = ops.offer_update(*notice); !offered) {
    return error_reply(k_server_error, offered.error().message);
  }
  JsonObject reply = JsonObject::object();
  reply["status"] = "offered";
  return json_reply(k_ok, host_inspect::write_compact(reply));
}

// The tab's icon: a port badge, small enough to serve from memory.
constexpr std::string_view k_favicon =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\">"
    "<rect width=\"16\" height=\"16\" rx=\"3\" fill=\"#06b6d4\"/>"
    "<path d=\"M4 4h8v3H9v5H7V7H4z\" fill=\"#030712\"/></svg>";

HttpResponse favicon_route(const RouteInput&) {
  return HttpResponse{k_ok, "image/svg+xml", std::string(k_favicon)};
}

// What the page needs to know of the server before it draws its buttons.
HttpResponse mode_route(const RouteInput& input) {
  JsonObject reply = JsonObject::object();
  reply["read_only"] = input.access.read_only;
  return json_reply(k_ok, host_inspect::write_compact(reply));
}

// A port's whole report. Unlike the lookup route, a rest that is no port
// number is refused rather than read as port 0.
HttpResponse port_report_route(const RouteInput& input) {
  const auto port = host_inspect::parse_unsigned<std::uint16_t>(input.rest);
  if (!port) {
    return error_reply(k_bad_request, fmt::format("Not a port number (0 to 65535): {}",
                                                  host_inspect::printable_name(input.rest)));
  }
  auto report = input.operations.inspect_port(*port);
  if (!report) {
    return error_reply(k_server_error, report.error().message);
  }
  return json_reply(k_ok, port_report_json(*report));
}

HttpResponse metrics_route(const RouteInput& input) {
  auto text = input.operations.metrics();
  if (!text) {
    return error_reply(k_server_error, text.error().message);
  }
  return HttpResponse{k_ok, k_metrics_content_type, std::move(*text)};
}

host_inspect::Result<void> no_updater(const self_update::UpdateMetadata&) {
  return host_inspect::fail("This Web HUD has no updater");
}

// Every route of the HUD: adding one is adding its line.
constexpr HudRoute k_routes[] = {
    // method, path, prefix, calls_probe, changes, handler
    {"GET", "/", false, false, false, page_route},
    {"GET", "/index.html", false, false, false, page_route},
    {"GET", "/favicon.ico", false, false, false, favicon_route},
    {"GET", "/api/mode", false, false, false, mode_route},
    {"GET", "/api/ports", false, true, false, ports_route},
    {"GET", "/api/snapshot", false, true, false, snapshot_route},
    {"GET", "/api/containers", false, true, false, containers_route},
    {"GET", "/api/find/", true, true, false, lookup_route},
    {"GET", "/api/port/", true, true, false, port_report_route},
    {"GET", "/metrics", false, true, false, metrics_route},
    {"POST", "/api/kill", false, true, true,
     [](const RouteInput& in) { return kill_route(in.request.body, in.hud_port, in.operations); }},
    {"POST", "/api/restart", false, true, true,
     [](const RouteInput& in) { return restart_route(in.request.body, in.operations); }},
    {"POST", "/api/webhook/alert", false, true, true,
     [](const RouteInput& in) {
       return webhook_route(in.request.body, in.hud_port, in.operations);
     }},
    {"POST", "/api/update", false, true, true,
     [](const RouteInput& in) { return update_route(in.request.body, in.operations); }},
};

constexpr HudRoute k_metrics_routes[] = {
    {"GET", "/metrics", false, true, false, metrics_route},
};

}  // namespace

const RouteTable& hud_route_table() {
  static const RouteTable table{k_routes, true};
  return table;
}

const RouteTable& metrics_route_table() {
  static const RouteTable table{k_metrics_routes, false};
  return table;
}

const HudOperations& real_operations() {
  static const HudOperations operations{
      .scan_ports = host_inspect::scan_listening_ports,
      .lookup_port_owner = host_inspect::lookup_port_owner,
      .kill_port_owner = host_inspect::free_port,
      .list_containers = host_inspect::list_running_containers,
      .restart_container = host_inspect::restart_named_container,
      .collect_snapshot = host_inspect::collect_snapshot,
      .offer_update = no_updater,
      .inspect_port = host_inspect::inspect_port,
      .metrics =
          [] {
            static ProbeTimings timings;
            return collect_metrics(timings);
          },
  };
  return operations;
}

const HudRoute* find_route(std::string_view method, std::string_view path,
                           const RouteTable& table) {
  // Exact paths first, then prefixes, each in table order.
  for (const bool prefix : {false, true}) {
    for (const HudRoute& route : table.routes) {
      if (route.prefix == prefix && route.method == method &&
          (prefix ? path.starts_with(route.path) : path == route.path)) {
        return &route;
      }
    }
  }
  return nullptr;
}

HttpResponse route_request(const HttpRequest& request, std::uint16_t port, const HudOperations& ops,
                           const HudAccess& access, const RouteTable& table) {
  if (table.own_host_only) {
    if (auto reason = refusal(request, port)) {
      return error_reply(k_forbidden, std::move(*reason));
    }
  }
  if (request.method == "OPTIONS") {
    return HttpResponse{k_ok, k_plain, ""};
  }
  const HudRoute* route = find_route(request.method, request.path, table);
  if (route == nullptr) {
    return plain_not_found();
  }
  try {
    if (route->changes) {
      if (access.read_only) {
        return error_reply(k_forbidden,
                           "Forbidden: this Web HUD is read-only (started with --read-only)");
      }
      if (access.refuse_actor) {
        if (auto reason = access.refuse_actor()) {
          return error_reply(k_forbidden, std::move(*reason));
        }
      }
    }
    const std::string_view rest =
        route->prefix ? std::string_view(request.path).substr(route->path.size()) : "";
    return route->handler(RouteInput{request, rest, ops, access, port});
  } catch (const std::exception& e) {
    return error_reply(k_server_error, fmt::format("Internal error: {}", e.what()));
  } catch (...) {
    return error_reply(k_server_error, "Internal error: an unknown exception");
  }
}

HttpResponse error_response(std::string_view status, std::string message) {
  return error_reply(status, std::move(message));
}

std::string serialize_response(const HttpResponse& response, std::uint16_t port) {
  return fmt::format(
      "HTTP/1.1 {}\r\n"
      "Content-Type: {}\r\n"
      "Content-Length: {}\r\n"
      "Access-Control-Allow-Origin: http://localhost:{}\r\n"
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
      "Connection: close\r\n"
      "X-Frame-Options: DENY\r\n"
      "Content-Security-Policy: frame-ancestors 'none'\r\n"
      "\r\n"
      "{}",
      response.status, response.content_type, response.body.size(), port, response.body);
}

}  // namespace studio::ui
