// What the HTTP server serves, as the server sees it: whether a request may
// wait long, and the reply to it. A route table makes one (router.hpp); the
// server knows nothing else of the routes.
#pragma once

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/shared_probe.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace studio::http {

// What a client may do beyond reading, as the server decides it for one
// connection. Unset members allow everything.
struct Access {
  bool read_only = false;  // `ui --read-only`: nothing that changes anything is served
  // Why the client of this request may not change anything; nothing when it may.
  std::function<std::optional<std::string>()> refuse_actor;
};

struct Service {
  // What the server calls itself in its refusals: "Web HUD" gives "this Web
  // HUD" and "The Web HUD is serving 512 connections".
  std::string_view name;
  bool read_only = false;    // refuse every client what changes anything
  bool cross_origin = true;  // replies carry the Access-Control headers
  // Whether serving the request may run a probe: it is then served on a
  // probe thread (probe_threads.hpp), so that no worker waits for it.
  std::function<bool(const HttpRequest&)> calls_probe;
  // For a request whose reply comes from a shared probe run: waits for that
  // run without a thread (await_shared) and then calls `ready`, so that
  // `respond` takes the run's answer at once; false, calling nothing, for a
  // request that waits for no shared run (also one refused before its
  // handler would run, such as by its Host header).
  std::function<bool(const HttpRequest&, std::uint16_t port, Clock::time_point arrived,
                     const RunElsewhere&, ReadyHandler ready)>
      await_probe;
  // The reply to a whole request, by the server on `port`.
  std::function<HttpResponse(const HttpRequest&, std::uint16_t port, const Access&)> respond;
};

}  // namespace studio::http
