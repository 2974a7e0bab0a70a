#include "metrics/server.hpp"

#include "http/server.hpp"
#include "http/shared_probe.hpp"
#include "metrics/metrics.hpp"
#include "terminal/output.hpp"

#include <asio/ip/address.hpp>

#include <memory>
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
  static const http::RouteTable<MetricsOperations> table{k_metrics_routes, false, "metrics server"};
  return table;
}

http::HttpResponse scrape_response(host_inspect::Result<std::string> collected) {
  if (!collected) {
    return http::error_response(http::k_server_error, collected.error().message);
  }
  return http::HttpResponse{http::k_ok, k_metrics_content_type, std::move(*collected)};
}

std::function<host_inspect::Result<std::string>()> metrics_for_server_life() {
  auto timings = std::make_shared<ProbeTimings>();
  return http::shared_probe<host_inspect::Result<std::string>>(
      [timings] { return collect_metrics(*timings); });
}

host_inspect::Error run_metrics_server(const ListenAddress& address, Runtime& runtime) {
  asio::error_code error;
  const auto ip = asio::ip::make_address(address.address, error);
  // ADDRESS:PORT, an IPv6 address in brackets.
  const auto text = [&](std::uint16_t port) {
    const std::string host = ip.is_v6() ? "[" + address.address + "]" : address.address;
    return host + ":" + std::to_string(port);
  };
  if (error) {
    return host_inspect::Error{"Failed to bind on " + text(address.port) + ": " + error.message()};
  }
  http::Listener listener;
  if (auto bound = http::bind_listener(listener, asio::ip::tcp::endpoint(ip, address.port));
      !bound) {
    return host_inspect::Error{"Failed to bind on " + text(address.port) + ": " +
                               bound.error().message};
  }
  return http::serve(
      listener,
      http::route_service(metrics_route_table(), MetricsOperations{metrics_for_server_life()}),
      runtime, [&] {
        (void)write_stdout("Serving metrics on http://" + text(listener.port) + "/metrics\n");
      });
}

}  // namespace studio::metrics
