#include "ui/hud_routes.hpp"

#include "host_inspect/containers.hpp"
#include "host_inspect/json.hpp"
#include "host_inspect/port_owner.hpp"
#include "host_inspect/port_scanner.hpp"
#include "host_inspect/text.hpp"
#include "ui/hud_page.hpp"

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

constexpr std::string_view k_find_prefix = "/api/find/";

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

HttpResponse ports_route(const HudOperations& ops) {
  auto ports = ops.scan_ports();
  if (!ports) {
    return error_reply(k_server_error, ports.error().message);
  }
  return json_reply(k_ok, host_inspect::compact_json(*ports));
}

HttpResponse find_route(std::string_view rest, const HudOperations& ops) {
  const std::uint16_t port = host_inspect::parse_unsigned<std::uint16_t>(rest).value_or(0);
  auto owner = ops.lookup_port_owner(port);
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

// An update notice: one that is no notice is refused with the reason; a valid
// one goes to the updater, which takes it or not and installs in the
// background, printing its progress.
HttpResponse update_route(std::string_view body, const HudOperations& ops) {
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

host_inspect::Result<void> no_updater(const self_update::UpdateMetadata&) {
  return host_inspect::fail("This Web HUD has no updater");
}

}  // namespace

const HudOperations& real_operations() {
  static const HudOperations operations{
      .scan_ports = host_inspect::scan_listening_ports,
      .lookup_port_owner = host_inspect::lookup_port_owner,
      .kill_port_owner = host_inspect::free_port,
      .list_containers = host_inspect::list_running_containers,
      .restart_container = host_inspect::restart_named_container,
      .collect_snapshot = host_inspect::collect_snapshot,
      .offer_update = no_updater,
  };
  return operations;
}

HttpResponse route_request(const HttpRequest& request, std::uint16_t port,
                           const HudOperations& ops) {
  if (auto reason = refusal(request, port)) {
    return error_reply(k_forbidden, std::move(*reason));
  }
  const std::string_view method = request.method;
  const std::string_view path = request.path;
  if (method == "OPTIONS") {
    return HttpResponse{k_ok, k_plain, ""};
  }
  if (method == "GET") {
    if (path == "/" || path == "/index.html") {
      return HttpResponse{k_ok, k_html, std::string(hud_page())};
    }
    if (path == "/api/ports") {
      return ports_route(ops);
    }
    if (path == "/api/snapshot") {
      return json_reply(k_ok, host_inspect::compact_json(ops.collect_snapshot()));
    }
    if (path == "/api/containers") {
      return json_reply(k_ok, host_inspect::compact_json(ops.list_containers()));
    }
    if (path.starts_with(k_find_prefix)) {
      return find_route(path.substr(k_find_prefix.size()), ops);
    }
  }
  if (method == "POST") {
    if (path == "/api/kill") {
      return kill_route(request.body, port, ops);
    }
    if (path == "/api/restart") {
      return restart_route(request.body, ops);
    }
    if (path == "/api/webhook/alert") {
      return webhook_route(request.body, port, ops);
    }
    if (path == "/api/update") {
      return update_route(request.body, ops);
    }
  }
  return plain_not_found();
}

bool route_calls_probe(const HttpRequest& request) {
  return (request.method == "GET" || request.method == "POST") && request.path.starts_with("/api/");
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
      "\r\n"
      "{}",
      response.status, response.content_type, response.body.size(), port, response.body);
}

}  // namespace studio::ui
