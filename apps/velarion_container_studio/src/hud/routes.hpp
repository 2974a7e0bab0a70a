// What the Web HUD answers to one request: the routes of its JSON API, the
// webhook and the page, and the reply as it goes on the wire.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/port_kill.hpp"
#include "host_inspect/records.hpp"
#include "http/request.hpp"
#include "self_update/update.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace studio::ui {

struct HttpResponse {
  std::string_view status;  // "200 OK"
  std::string_view content_type;
  std::string body;
};

// The probes the routes call; the real ones unless a test hands in others.
struct HudOperations {
  std::function<host_inspect::Result<std::vector<host_inspect::ListeningPort>>()> scan_ports;
  std::function<host_inspect::Result<std::optional<host_inspect::ListeningPort>>(std::uint16_t)>
      lookup_port_owner;
  std::function<host_inspect::Result<host_inspect::KillResult>(std::uint16_t,
                                                               const host_inspect::KillGuard&)>
      kill_port_owner;
  std::function<std::vector<host_inspect::ContainerSummary>()> list_containers;
  std::function<host_inspect::Result<std::string>(std::string_view)> restart_container;
  std::function<host_inspect::TelemetrySnapshot()> collect_snapshot;
  // Hands a valid update notice to the updater; fails when there is no updater.
  std::function<host_inspect::Result<void>(const self_update::UpdateMetadata&)> offer_update;
  std::function<host_inspect::Result<host_inspect::PortReport>(std::uint16_t)> inspect_port;
  // The Prometheus text of a fresh collection (metrics.hpp).
  std::function<host_inspect::Result<std::string>()> metrics;
};

// The operations of host_inspect, and an updater that is not there: the
// server hands in the one it made.
const HudOperations& real_operations();

// What a client may do beyond reading, as the server decides it for one
// connection. Unset members allow everything.
struct HudAccess {
  bool read_only = false;  // `ui --read-only`: nothing that changes anything is served
  // Why the client of this request may not change anything; nothing when it may.
  std::function<std::optional<std::string>()> refuse_actor;
};

// What a route's handler is given: the request, the rest of the path after a
// prefix route's prefix (empty for exact routes), the probes and the access.
struct RouteInput {
  const HttpRequest& request;
  std::string_view rest;
  const HudOperations& operations;
  const HudAccess& access;
  std::uint16_t hud_port;  // the port this server serves on
};

// One entry of the HUD's route table.
struct HudRoute {
  std::string_view method;
  std::string_view path;  // the whole path, or with `prefix` what a longer path starts with
  bool prefix;            // tried after every exact path of its method
  bool calls_probe;       // serving it may run a probe (it is then served on a probe thread)
  bool changes;           // it changes something: refused when read-only and to other users
  HttpResponse (*handler)(const RouteInput&);
};

// The routes one server serves.
struct RouteTable {
  std::span<const HudRoute> routes;
  // Host and Origin headers must name 127.0.0.1 or localhost at the server's
  // port (the Web HUD); a server of read-only routes on any address takes any.
  bool own_host_only;
};

// The Web HUD's routes.
const RouteTable& hud_route_table();
// GET /metrics alone, for `metrics --listen`.
const RouteTable& metrics_route_table();

// The route of `table` that serves `method` and `path` (compared byte for
// byte), or nothing: OPTIONS and every other request get no route.
const HudRoute* find_route(std::string_view method, std::string_view path,
                           const RouteTable& table = hud_route_table());

// The reply to `request` from the HUD served on 127.0.0.1:`port`. Requests
// whose Host header names another host, and POSTs from another origin, are
// refused with 403, so that no other web site can drive the HUD; so are the
// routes that change anything when `access` refuses them. A handler that
// throws is answered 500 with the error object.
HttpResponse route_request(const HttpRequest& request, std::uint16_t port,
                           const HudOperations& operations = real_operations(),
                           const HudAccess& access = {},
                           const RouteTable& table = hud_route_table());

// A JSON reply of the error object {"error": message}.
HttpResponse error_response(std::string_view status, std::string message);

// The whole reply: status line, the six fixed headers in their order (the
// allowed origin is the HUD's own, http://localhost:`port`), then the two
// that forbid framing the HUD in another page, blank line, body.
std::string serialize_response(const HttpResponse& response, std::uint16_t port);

}  // namespace studio::ui
