#include "hud/routes.hpp"

#include "host_inspect/json.hpp"
#include "host_inspect/port_kill.hpp"
#include "host_inspect/text.hpp"
#include "http/stream.hpp"
#include "hud/page.hpp"
#include "metrics/server.hpp"
#include "report/container_usage.hpp"
#include "report/json_output.hpp"

#include <fmt/format.h>

namespace studio::hud {

namespace {

using host_inspect::JsonObject;
using http::error_response;
using http::HttpResponse;
using http::json_response;
using http::k_bad_request;
using http::k_forbidden;
using http::k_not_found;
using http::k_ok;
using http::k_server_error;

constexpr std::string_view k_html = "text/html; charset=utf-8";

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

HttpResponse page_route(const RouteInput&) {
  return HttpResponse{k_ok, k_html, std::string(hud_page())};
}

HttpResponse ports_route(const RouteInput& input) {
  auto ports = input.operations.scan_ports();
  if (!ports) {
    return error_response(k_server_error, ports.error().message);
  }
  return json_response(k_ok, host_inspect::compact_json(*ports));
}

HttpResponse snapshot_route(const RouteInput& input) {
  return json_response(k_ok, host_inspect::compact_json(input.operations.collect_snapshot()));
}

HttpResponse containers_route(const RouteInput& input) {
  auto containers = input.operations.list_containers();
  if (!containers) {
    return error_response(k_server_error, containers.error().message);
  }
  return json_response(k_ok, host_inspect::compact_json(*containers));
}

HttpResponse container_usage_route(const RouteInput& input) {
  const auto usage = input.operations.container_usage ? input.operations.container_usage()
                                                      : std::vector<host_inspect::ContainerUsage>{};
  return json_response(k_ok, usage_json(usage));
}

HttpResponse lookup_route(const RouteInput& input) {
  const std::uint16_t port = host_inspect::parse_unsigned<std::uint16_t>(input.rest).value_or(0);
  auto owner = input.operations.lookup_port_owner(port);
  if (!owner) {
    return error_response(k_server_error, owner.error().message);
  }
  if (!*owner) {
    return error_response(k_not_found, fmt::format("Port {} is not bound", port));
  }
  return json_response(k_ok, host_inspect::compact_json(**owner));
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
    return error_response(k_forbidden, std::move(*refused));
  }
  auto result = ops.kill_port_owner(port, kill_guard(request));
  if (!result) {
    return error_response(k_server_error, result.error().message);
  }
  return json_response(k_ok, host_inspect::compact_json(*result));
}

HttpResponse restart_route(std::string_view body, const HudOperations& ops) {
  auto message = ops.restart_container(json_text(body_json(body), "id_or_name", ""));
  if (!message) {
    return error_response(k_server_error, message.error().message);
  }
  JsonObject reply = JsonObject::object();
  reply["message"] = std::move(*message);
  reply["success"] = true;
  return json_response(k_ok, host_inspect::write_compact(reply));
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
  return json_response(k_ok, host_inspect::write_compact(reply));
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
    return error_response(k_bad_request, std::move(*syntax));
  }
  auto notice = self_update::parse_update_metadata(body);
  if (!notice) {
    return error_response(k_bad_request, notice.error().message);
  }
  if (auto offered = ops.offer_update(*notice); !offered) {
    return error_response(k_server_error, offered.error().message);
  }
  JsonObject reply = JsonObject::object();
  reply["status"] = "offered";
  return json_response(k_ok, host_inspect::write_compact(reply));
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
  return json_response(k_ok, host_inspect::write_compact(reply));
}

// A port's whole report. Unlike the lookup route, a rest that is no port
// number is refused rather than read as port 0.
HttpResponse port_report_route(const RouteInput& input) {
  const auto port = host_inspect::parse_unsigned<std::uint16_t>(input.rest);
  if (!port) {
    return error_response(k_bad_request, fmt::format("Not a port number (0 to 65535): {}",
                                                     host_inspect::printable_name(input.rest)));
  }
  auto report = input.operations.inspect_port(*port);
  if (!report) {
    return error_response(k_server_error, report.error().message);
  }
  return json_response(k_ok, port_report_json(*report));
}

// `text` with every %XX written as its byte; nothing when a % is not
// followed by two hexadecimal digits.
std::optional<std::string> percent_decoded(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      return (c | 0x20) - 'a' + 10;
    }
    return -1;
  };
  std::string decoded;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      decoded += text[at];
      continue;
    }
    if (at + 2 >= text.size()) {
      return std::nullopt;
    }
    const int high = digit(text[at + 1]);
    const int low = digit(text[at + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    decoded += static_cast<char>(high * 16 + low);
    at += 2;
  }
  return decoded;
}

// The lines of a log panel's tail unless the page asks for others, and the most it may ask.
constexpr std::uint64_t k_panel_tail = 200;
constexpr std::uint64_t k_longest_panel_tail = 10000;

// A container's log as server-sent events, for as long as the page keeps
// it open: "open" once the engine knows the container, then one unnamed
// event per line (its data the line as a JSON string), and "end" when the
// log ends, with {"error": ...} when it failed. GET /api/logs/NAME?tail=N.
HttpResponse logs_route(const RouteInput& input) {
  const std::string_view rest = input.rest;
  const std::size_t query_at = rest.find('?');
  const auto reference = percent_decoded(rest.substr(0, query_at));
  if (!reference || reference->empty()) {
    return error_response(k_bad_request,
                          "Name the container: /api/logs/ followed by its ID or name");
  }
  std::uint64_t tail = k_panel_tail;
  if (query_at != std::string_view::npos) {
    for (const std::string_view pair : host_inspect::split_at(rest.substr(query_at + 1), "&")) {
      if (!pair.starts_with("tail=")) {
        continue;
      }
      const auto asked = host_inspect::parse_unsigned<std::uint64_t>(pair.substr(5));
      if (!asked || *asked > k_longest_panel_tail) {
        return error_response(
            k_bad_request,
            fmt::format("Invalid tail '{}': give 0 to {} lines",
                        host_inspect::printable_name(pair.substr(5)), k_longest_panel_tail));
      }
      tail = *asked;
    }
  }
  if (!input.operations.follow_logs) {
    return error_response(k_not_found, "This Web HUD does not follow logs");
  }
  HttpResponse response{k_ok, "text/event-stream; charset=utf-8", ""};
  response.stream = [follow = input.operations.follow_logs, name = *reference,
                     tail](const http::StreamSink& sink) {
    const auto json_string = [](std::string_view text) {
      return host_inspect::write_compact(JsonObject(std::string(text)));
    };
    const auto followed = follow(
        name, tail,
        [&] {
          JsonObject opened = JsonObject::object();
          opened["container"] = name;
          (void)sink.send(http::server_sent_event("open", host_inspect::write_compact(opened)));
        },
        [&](std::string_view line) {
          (void)sink.send(http::server_sent_event("", json_string(line)));
        });
    JsonObject ended = JsonObject::object();
    if (!followed) {
      ended["error"] = followed.error().message;
    } else {
      ended["reason"] = "The log ended: the container stopped";
    }
    (void)sink.send(http::server_sent_event("end", host_inspect::write_compact(ended)));
  };
  return response;
}

HttpResponse metrics_route(const RouteInput& input) {
  return metrics::scrape_response(input.operations.metrics());
}

// The shared runs that the probe routes answer from, waited for without a thread.
http::ProbeGate ports_run(const HudOperations& ops) { return http::gate_of(ops.scan_ports); }
http::ProbeGate snapshot_run(const HudOperations& ops) {
  return http::gate_of(ops.collect_snapshot);
}
http::ProbeGate containers_run(const HudOperations& ops) {
  return http::gate_of(ops.list_containers);
}
http::ProbeGate usage_run(const HudOperations& ops) { return http::gate_of(ops.container_usage); }
http::ProbeGate metrics_run(const HudOperations& ops) { return http::gate_of(ops.metrics); }

// Every route of the HUD: adding one is adding its line.
constexpr HudRoute k_routes[] = {
    // method, path, prefix, calls_probe, changes, handler[, shared run]
    {"GET", "/", false, false, false, page_route},
    {"GET", "/index.html", false, false, false, page_route},
    {"GET", "/favicon.ico", false, false, false, favicon_route},
    {"GET", "/api/mode", false, false, false, mode_route},
    {"GET", "/api/ports", false, true, false, ports_route, ports_run},
    {"GET", "/api/snapshot", false, true, false, snapshot_route, snapshot_run},
    {"GET", "/api/containers", false, true, false, containers_route, containers_run},
    {"GET", "/api/containers/usage", false, true, false, container_usage_route, usage_run},
    {"GET", "/api/find/", true, true, false, lookup_route},
    {"GET", "/api/port/", true, true, false, port_report_route},
    {"GET", "/api/logs/", true, true, false, logs_route},
    {"GET", "/metrics", false, true, false, metrics_route, metrics_run},
    {"POST", "/api/kill", false, true, true,
     [](const RouteInput& in) { return kill_route(in.request.body, in.port, in.operations); }},
    {"POST", "/api/restart", false, true, true,
     [](const RouteInput& in) { return restart_route(in.request.body, in.operations); }},
    {"POST", "/api/webhook/alert", false, true, true,
     [](const RouteInput& in) { return webhook_route(in.request.body, in.port, in.operations); }},
    {"POST", "/api/update", false, true, true,
     [](const RouteInput& in) { return update_route(in.request.body, in.operations); }},
};

}  // namespace

const RouteTable& hud_route_table() {
  static const RouteTable table{k_routes, true, "Web HUD"};
  return table;
}

http::HttpResponse route_request(const http::HttpRequest& request, std::uint16_t port,
                                 const HudOperations& operations, const http::Access& access) {
  return http::route_request(request, port, operations, access, hud_route_table());
}

}  // namespace studio::hud
