// The Web HUD's start-up: a loopback HTTP/1.1 server (http/server.hpp) for
// the dashboard page and its JSON API, the start-up lines with a snapshot,
// and the browser opened on the page.
#pragma once

#include "host_inspect/error.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>

namespace studio::hud {

struct HudOptions {
  std::uint16_t port = 6060;
  bool open_browser = true;
  bool read_only = false;  // serve no route that changes anything
};

// Binds 127.0.0.1:`port`, then prints the start-up lines with a fresh
// snapshot while it already serves, forever, on the runtime's workers, the
// calling thread accepting beside them; each connection is a task of its
// own. With `open_browser` the default browser is opened on the page 600 ms
// after the bind. Update notices posted to it go to an updater made for the
// server's life, which installs them on a thread of its own. Returns only
// when the port cannot be bound (after the start-up lines): "Failed to bind
// on 127.0.0.1:PORT: …", or when the server cannot start.
host_inspect::Error run_hud_server(const HudOptions& options, Runtime& runtime);

}  // namespace studio::hud
