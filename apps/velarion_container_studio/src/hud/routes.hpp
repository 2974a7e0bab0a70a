// What the Web HUD answers to one request: the routes of its JSON API, the
// webhook, the update notice, the metrics and the page.
#pragma once

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http/service.hpp"
#include "hud/operations.hpp"

#include <cstdint>

namespace studio::hud {

using HudRoute = http::Route<HudOperations>;
using RouteInput = http::RouteInput<HudOperations>;
using RouteTable = http::RouteTable<HudOperations>;

// The Web HUD's routes. Host and Origin must name 127.0.0.1:PORT or
// localhost:PORT.
const RouteTable& hud_route_table();

// The reply to `request` from the HUD served on 127.0.0.1:`port`:
// http::route_request over the HUD's table, with the real operations and
// every access unless others are given.
http::HttpResponse route_request(const http::HttpRequest& request, std::uint16_t port,
                                 const HudOperations& operations = real_operations(),
                                 const http::Access& access = {});

}  // namespace studio::hud
