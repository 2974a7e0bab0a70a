// `metrics --listen`: the metrics served over HTTP on any address, GET
// /metrics alone, with the collection that the HUD's /metrics shares.
#pragma once

#include "host_inspect/error.hpp"
#include "http/listen_address.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "runtime/runtime.hpp"

#include <functional>
#include <string>

namespace studio::metrics {

// What the metrics server's route calls.
struct MetricsOperations {
  std::function<host_inspect::Result<std::string>()> collect;  // the exposition text
};

// GET (and HEAD) /metrics alone, in plain HTTP (router.hpp): nothing there
// changes anything, so any Host is served, and no web page is meant to call it.
const http::RouteTable<MetricsOperations>& metrics_route_table();

// The reply to a scrape: the text of a collection, or its error as a 500
// with the error object.
http::HttpResponse scrape_response(host_inspect::Result<std::string> collected);

// The metrics collected once for all the requests that want them at the
// same time (http/shared_probe.hpp), their durations kept for the life of
// what is made here: one for each server.
std::function<host_inspect::Result<std::string>()> metrics_for_server_life();

// Serves the metrics on `address` with the HTTP server (http/server.hpp),
// forever, after the line "Serving metrics on http://ADDRESS:PORT/metrics".
// Returns only when the address cannot be bound ("Failed to bind on
// ADDRESS:PORT: …") or the server cannot start.
host_inspect::Error run_metrics_server(const ListenAddress& address, Runtime& runtime);

}  // namespace studio::metrics
