// Routing a request to the handler of its route: the route record, the route
// table, and the checks made before any handler runs (the Host and Origin
// headers, a read-only server, the client's user). What the handlers call is
// the caller's own record, `Operations`, handed to each handler as it is.
#pragma once

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/service.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace studio::http {

// What a route's handler is given: the request, the rest of the path after a
// prefix route's prefix (empty for exact routes), the operations and the access.
template <class Operations>
struct RouteInput {
  const HttpRequest& request;
  std::string_view rest;
  const Operations& operations;
  const Access& access;
  std::uint16_t port;  // the port this server serves on
};

// One entry of a route table.
template <class Operations>
struct Route {
  std::string_view method;
  std::string_view path;  // the whole path, or with `prefix` what a longer path starts with
  bool prefix;            // tried after every exact path of its method
  bool calls_probe;       // serving it may run a probe (it is then served on a probe thread)
  bool changes;           // it changes something: refused when read-only and to other users
  HttpResponse (*handler)(const RouteInput<Operations>&);
};

// The routes one server serves.
template <class Operations>
struct RouteTable {
  std::span<const Route<Operations>> routes;
  // Host and Origin headers must name 127.0.0.1 or localhost at the server's
  // port (the Web HUD); a server of read-only routes on any address takes any.
  bool own_host_only;
  std::string_view name;  // what the refusals call the server: "this Web HUD"
};

// The route of `table` that serves `method` and `path` (compared byte for
// byte), or nothing: OPTIONS and every other request get no route.
template <class Operations>
const Route<Operations>* find_route(std::string_view method, std::string_view path,
                                    const RouteTable<Operations>& table) {
  // Exact paths first, then prefixes, each in table order.
  for (const bool prefix : {false, true}) {
    for (const Route<Operations>& route : table.routes) {
      if (route.prefix == prefix && route.method == method &&
          (prefix ? path.starts_with(route.path) : path == route.path)) {
        return &route;
      }
    }
  }
  return nullptr;
}

// The checks of route_request, apart from the operations.
// 403 when a Host header, or for a POST an Origin header, names another
// server than 127.0.0.1:`port` or localhost:`port`; nothing when all name it.
std::optional<HttpResponse> refuse_other_host(const HttpRequest& request, std::uint16_t port,
                                              std::string_view name);
// 403 for a route that changes something, when `access` refuses it.
std::optional<HttpResponse> refuse_change(const Access& access, std::string_view name);
// The 500 with the error object for the exception being handled; call it
// only inside a catch block.
HttpResponse thrown_response();

// The reply to `request` from the server of `table` on `port`. When the
// table asks for it, requests whose Host header names another host, and
// POSTs from another origin, are refused with 403, so that no other web site
// can drive the server; so are the routes that change anything when
// `access` refuses them. OPTIONS is answered 200 with no body, what no route
// serves the plain 404, and a handler that throws 500 with the error object.
template <class Operations>
HttpResponse route_request(const HttpRequest& request, std::uint16_t port,
                           const Operations& operations, const Access& access,
                           const RouteTable<Operations>& table) {
  if (table.own_host_only) {
    if (auto refused = refuse_other_host(request, port, table.name)) {
      return std::move(*refused);
    }
  }
  if (request.method == "OPTIONS") {
    return HttpResponse{k_ok, k_plain, ""};
  }
  const Route<Operations>* route = find_route(request.method, request.path, table);
  if (route == nullptr) {
    return HttpResponse{k_not_found, k_plain, "Not Found"};
  }
  try {
    if (route->changes) {
      if (auto refused = refuse_change(access, table.name)) {
        return std::move(*refused);
      }
    }
    const std::string_view rest =
        route->prefix ? std::string_view(request.path).substr(route->path.size()) : "";
    return route->handler(RouteInput<Operations>{request, rest, operations, access, port});
  } catch (...) {
    return thrown_response();
  }
}

// The routes of `table` over `operations`, as what a server serves. `table`
// must outlive what is made of it.
template <class Operations>
Service route_service(const RouteTable<Operations>& table, Operations operations,
                      bool read_only = false) {
  Service service;
  service.name = table.name;
  service.read_only = read_only;
  service.calls_probe = [&table](const HttpRequest& request) {
    const Route<Operations>* route = find_route(request.method, request.path, table);
    return route != nullptr && route->calls_probe;
  };
  service.respond = [&table, operations = std::move(operations)](
                        const HttpRequest& request, std::uint16_t port, const Access& access) {
    return route_request(request, port, operations, access, table);
  };
  return service;
}

}  // namespace studio::http
