// Calls of the container engine's API over its socket or pipe: one
// connection per call, the version agreed from GET /_ping's API-Version
// header, every wait bounded by the call's deadline.
#pragma once

#include "containers/engine_http.hpp"
#include "containers/engine_transport.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace host_inspect {

// The engine that answered GET /_ping, and the prefix of its API version
// ("/v1.41"; empty when it named none).
struct EngineSession {
  std::string path;
  std::string version_prefix;
};

// Tries the endpoints that `current_endpoint_environment()` names, in order,
// and pings the first that accepts. Unreachable when none does (or the
// client must decide), so that the caller asks the client.
EngineResult<EngineSession> open_engine(const EngineDeadline& deadline);

// A reply: its head, and its body (read whole by engine_call; by
// engine_stream only that of a reply that is not a success, for its
// complaint).
struct EngineReply {
  EngineReplyHead head;
  std::string body;
};

// `method` on `target` (below the version prefix: "/containers/json").
EngineResult<EngineReply> engine_call(const EngineSession& session, std::string_view method,
                                      std::string_view target, const EngineDeadline& deadline);

// The same, with the body of a successful reply handed to `on_body` as it
// arrives, for as long as the engine sends it; a failure of `on_body` ends
// the call with it.
EngineResult<EngineReply> engine_stream(
    const EngineSession& session, std::string_view method, std::string_view target,
    const EngineDeadline& deadline, const std::function<Result<void>(std::string_view)>& on_body);

// The version below which nothing this program reads changed, and the newest
// it asks for.
inline constexpr std::string_view k_newest_api_version = "1.41";

// The prefix for the version the engine offers: the older of its version
// and k_newest_api_version; empty for a text that is not "MAJOR.MINOR".
std::string api_version_prefix(std::string_view offered);

}  // namespace host_inspect
