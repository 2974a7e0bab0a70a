/*
 * Answers GET /metrics over HTTP and runs the server that does so. A request goes from the route
 * table to metrics_route, which calls the collect function held in MetricsOperations and turns its
 * text or its error into a response. run_metrics_server resolves the address, binds one of its
 * endpoints and hands the listener to http::serve, with a collector made for that server alone.
 */
#include "metrics/server.hpp"

#include "http/server.hpp"
#include "http/shared_probe.hpp"
#include "metrics/metrics.hpp"
#include "terminal/output.hpp"

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>

namespace studio::metrics {

namespace {

using MetricsRoute = http::Route<MetricsOperations>;

http::HttpResponse metrics_route(const http::RouteInput<MetricsOperations>& input) {
  return scrape_response(input.operations.collect());
}

constexpr MetricsRoute k_metrics_routes[] = {
    // method, path, prefix, calls_probe, changes, handler
    {"GET", "/metrics", false, true, false, metrics_route},
};

}  // namespace

const http::RouteTable<MetricsOperations>& metrics_route_table() {
  static const http::RouteTable<MetricsOperations> table{k_metrics_routes, false, "metrics server",
                                                         true};
  return table;
}

http::HttpResponse scrape_response(host_inspect::Result<std::string> collected) {
  if (!collected) {
    return http::error_response(http::k_server_error, collected.error().message);
  }
  return http::HttpResponse{http::k_ok, k_metrics_content_type, std::move(*collected)};
}

std::function<host_inspect::Result<std::string>()> metrics_for_server_life() {
  // The closure holds the shared_ptr by value, so the timings last as long as the function
  // returned here and carry over from one collection to the next.
  auto timings = std::make_shared<ProbeTimings>();
  return http::shared_probe<host_inspect::Result<std::string>>(
      [timings] { return collect_metrics(*timings); });
}

host_inspect::Error run_metrics_server(const ListenAddress& address, Runtime& runtime) {
  const std::string given = listen_address_text(address);
  auto endpoints = listen_endpoints(address);
  if (!endpoints) {
    return host_inspect::Error{"Failed to bind on " + given + ": " + endpoints.error().message};
  }
  // The first endpoint that binds serves; the first failure is the one told.
  http::Listener listener;
  std::optional<host_inspect::Error> first_failure;
  std::optional<asio::ip::tcp::endpoint> bound;
  for (const auto& endpoint : *endpoints) {
    auto tried = http::bind_listener(listener, endpoint);
    if (tried) {
      bound = endpoint;
      break;
    }
    if (!first_failure) {
      first_failure = tried.error();
    }
  }
  if (!bound) {
    std::string addresses;
    const bool name = !address.host.empty() && endpoints->size() >= 1 &&
                      endpoints->front().address().to_string() != address.host;
    if (name) {
      for (const auto& endpoint : *endpoints) {
        addresses += (addresses.empty() ? " (" : ", ") + endpoint.address().to_string();
      }
      addresses += ")";
    }
    return host_inspect::Error{"Failed to bind on " + given + addresses + ": " +
                               first_failure->message};
  }
  const std::string bound_address = bound->address().to_string();
  // An IPv6 address needs brackets in a URL, or its colons would run into the one before the port,
  // as in [::1]:9100.
  const std::string host =
      bound->address().is_v6() ? fmt::format("[{}]", bound_address) : bound_address;
  // The callback captures host and listener by reference, so both locals must stay alive until
  // serve is done with it.
  return http::serve(
      listener,
      http::route_service(metrics_route_table(), MetricsOperations{metrics_for_server_life()}),
      runtime, [&] {
        (void)write_stdout("Serving metrics on http://" + host + ":" +
                           std::to_string(listener.port) + "/metrics\n");
      });
}

}  // namespace studio::metrics
