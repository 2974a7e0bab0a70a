// Routing a request to the handler of its route: the route record, the route
// table, and the checks made before any handler runs (the Host and Origin
// headers, a read-only server, the client's user). What the handlers call is
// the caller's own record, `Operations`, handed to each handler as it is.
#pragma once

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/service.hpp"

#include <cstdint>
#include <memory>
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
  // The shared probe whose answer the handler serves (gate_of in
  // shared_probe.hpp), so that a request waits for its run without a thread.
  ProbeGate (*shared_run)(const Operations&) = nullptr;
};

// The routes one server serves.
template <class Operations>
struct RouteTable {
  std::span<const Route<Operations>> routes;
  // Host and Origin headers must name 127.0.0.1 or localhost at the server's
  // port (the Web HUD); a server of read-only routes on any address takes any.
  bool own_host_only;
  std::string_view name;  // what the refusals call the server: "this Web HUD"
  // Plain HTTP, for a server that no web page calls (`metrics --listen`): a
  // query string is not part of the path routed, HEAD is served as GET
  // without the body, a path served under other methods answers 405 with
  // Allow, and no reply carries cross-origin headers. The Web HUD keeps the
  // replies it always gave.
  bool plain_http = false;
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

// The path that `request` is routed by: its whole path, or on a plain
// server the path without its query string.
template <class Operations>
std::string_view routed_path(const HttpRequest& request, const RouteTable<Operations>& table) {
  const std::string_view path = request.path;
  return table.plain_http ? path.substr(0, path.find('?')) : path;
}

// The route that serves `request`, HEAD served by GET's on a plain server.
template <class Operations>
const Route<Operations>* route_of(const HttpRequest& request, const RouteTable<Operations>& table) {
  const bool head = table.plain_http && request.method == "HEAD";
  return find_route(head ? std::string_view("GET") : std::string_view(request.method),
                    routed_path(request, table), table);
}

// The 405 for a path that `table` serves under other methods than
// `request`'s, or nothing. Only GET routes are served on a plain server, so
// the methods allowed are GET and HEAD.
template <class Operations>
std::optional<HttpResponse> refuse_method(const HttpRequest& request,
                                          const RouteTable<Operations>& table) {
  const std::string_view path = routed_path(request, table);
  for (const Route<Operations>& route : table.routes) {
    if (route.prefix ? path.starts_with(route.path) : path == route.path) {
      HttpResponse refused{k_method_not_allowed, k_plain, "Method Not Allowed"};
      refused.allow = "GET, HEAD";
      return refused;
    }
  }
  return std::nullopt;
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
// `access` refuses them. OPTIONS is answered 200 with no body (405 on a plain
// server), what no route serves the plain 404, and a handler that throws 500
// with the error object.
template <class Operations>
HttpResponse route_request_body(const HttpRequest& request, std::uint16_t port,
                                const Operations& operations, const Access& access,
                                const RouteTable<Operations>& table) {
  if (table.own_host_only) {
    if (auto refused = refuse_other_host(request, port, table.name)) {
      return std::move(*refused);
    }
  }
  if (request.method == "OPTIONS" && !table.plain_http) {
    return HttpResponse{k_ok, k_plain, ""};
  }
  const Route<Operations>* route = route_of(request, table);
  if (route == nullptr) {
    if (table.plain_http) {
      if (auto refused = refuse_method(request, table)) {
        return std::move(*refused);
      }
    }
    return HttpResponse{k_not_found, k_plain, "Not Found"};
  }
  try {
    if (route->changes) {
      if (auto refused = refuse_change(access, table.name)) {
        return std::move(*refused);
      }
    }
    const std::string_view rest =
        route->prefix ? routed_path(request, table).substr(route->path.size()) : "";
    return route->handler(RouteInput<Operations>{request, rest, operations, access, port});
  } catch (...) {
    return thrown_response();
  }
}

// The reply to `request` (see above).
template <class Operations>
HttpResponse route_request(const HttpRequest& request, std::uint16_t port,
                           const Operations& operations, const Access& access,
                           const RouteTable<Operations>& table) {
  HttpResponse response = route_request_body(request, port, operations, access, table);
  // Whatever the reply, a HEAD gets its head alone.
  response.omit_body = table.plain_http && request.method == "HEAD";
  return response;
}

// The routes of `table` over `operations`, as what a server serves. `table`
// must outlive what is made of it.
template <class Operations>
Service route_service(const RouteTable<Operations>& table, Operations operations,
                      bool read_only = false) {
  Service service;
  service.name = table.name;
  service.read_only = read_only;
  service.cross_origin = !table.plain_http;
  service.calls_probe = [&table](const HttpRequest& request) {
    const Route<Operations>* route = route_of(request, table);
    return route != nullptr && route->calls_probe;
  };
  auto shared = std::make_shared<const Operations>(std::move(operations));
  service.await_probe = [&table, shared](const HttpRequest& request, std::uint16_t port,
                                         Clock::time_point arrived,
                                         const RunElsewhere& run_elsewhere, ReadyHandler ready) {
    const Route<Operations>* route = route_of(request, table);
    if (route == nullptr || route->shared_run == nullptr || route->changes ||
        (table.own_host_only && refuse_other_host(request, port, table.name))) {
      return false;  // refused without the probe, or no shared run to wait for
    }
    const ProbeGate gate = route->shared_run(*shared);
    if (!gate) {
      return false;
    }
    gate(arrived, run_elsewhere, std::move(ready));
    return true;
  };
  service.respond = [&table, shared](const HttpRequest& request, std::uint16_t port,
                                     const Access& access) {
    return route_request(request, port, *shared, access, table);
  };
  return service;
}

}  // namespace studio::http
