// The Web HUD: a loopback HTTP/1.1 server for the dashboard page and its JSON
// API, one request and one reply per connection.
#pragma once

#include "host_inspect/error.hpp"
#include "http/listen_address.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>

namespace studio::ui {

struct HudOptions {
  std::uint16_t port = 6060;
  bool open_browser = true;
  bool read_only = false;  // serve no route that changes anything
};

// Binds 127.0.0.1:`port`, then prints the start-up lines with a fresh
// snapshot while it already serves, forever, on the runtime's workers, the
// calling thread joining them; each connection is a task of its own. With
// `open_browser` the default browser is opened on the page 600 ms after the
// bind. Update notices posted to it are installed in the background on the
// same runtime. Returns only when the port cannot be bound (after the
// start-up lines): "Failed to bind on 127.0.0.1:PORT: …".
host_inspect::Error run_hud_server(const HudOptions& options, Runtime& runtime);

// Serves GET /metrics alone on `address` (any address: nothing there changes
// anything), with the HUD's server and request reader, after the line
// "Serving metrics on http://ADDRESS:PORT/metrics". Returns only when the
// address cannot be bound: "Failed to bind on ADDRESS:PORT: …".
host_inspect::Error run_metrics_server(const ListenAddress& address, Runtime& runtime);

}  // namespace studio::ui
