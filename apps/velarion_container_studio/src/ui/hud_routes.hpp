// What the Web HUD answers to one request: the routes of its JSON API, the
// webhook and the page, and the reply as it goes on the wire.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/port_owner.hpp"
#include "host_inspect/records.hpp"
#include "self_update/update.hpp"
#include "ui/http_request.hpp"

#include <cstdint>
#include <functional>
#include <optional>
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
};

// The operations of host_inspect, and an updater that is not there: the
// server hands in the one it made.
const HudOperations& real_operations();

// The reply to `request` from the HUD served on 127.0.0.1:`port`. Requests
// whose Host header names another host, and POSTs from another origin, are
// refused with 403, so that no other web site can drive the HUD.
HttpResponse route_request(const HttpRequest& request, std::uint16_t port,
                           const HudOperations& operations = real_operations());

// Whether serving `request` may call one of the operations (everything but
// the page, OPTIONS and what is neither GET nor POST of /api/...). What is
// refused is served without them all the same.
bool route_calls_probe(const HttpRequest& request);

// The whole reply: status line, the six fixed headers in their order (the
// allowed origin is the HUD's own, http://localhost:`port`), blank line, body.
std::string serialize_response(const HttpResponse& response, std::uint16_t port);

}  // namespace studio::ui
