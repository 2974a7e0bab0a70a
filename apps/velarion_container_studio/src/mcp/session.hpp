// One connection's protocol state, and what each line it sends asks of the
// server: a reply that is ready at once, tool calls to run, a cancellation.
#pragma once

#include "host_inspect/json.hpp"
#include "mcp/protocol.hpp"
#include "mcp/tools.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace studio::mcp {

// What the server offers, and what runs its tools.
struct ServerOptions {
  bool read_only = false;  // offer only the tools that change nothing
  RunTool run = run_tool;  // what runs a tool (tests and the fuzz target put in stand-ins)
};

// What one input line asks of the server.
struct Plan {
  // A reply that is ready at once (one compact JSON line, no line feed).
  std::optional<std::string> reply;
  // For a line that calls tools: runs them and gives the reply, if any.
  std::function<std::optional<std::string>()> work;
  // The id of a single "tools/call" request, which a cancellation may name.
  std::optional<host_inspect::JsonObject> id;
  // The request that a "notifications/cancelled" names.
  std::optional<host_inspect::JsonObject> cancel;
  // Whether the line was read under 2024-11-05 (or before any handshake),
  // whose replies come out one after another in request order.
  bool in_order = true;
};

// The version that "initialize" agreed on (2024-11-05 until then), and what
// the server offers. Not thread-safe: the reader alone plans lines.
struct Session {
  explicit Session(ServerOptions options = {}) : m_options(options) {}

  // Reads one line (without its line ending) and says what it asks for.
  // Never throws.
  Plan plan(std::string_view line);

  // The version the connection speaks now.
  ProtocolVersion version() const { return m_offer.version; }

  ServerOptions m_options;
  Offer m_offer{ProtocolVersion::v2024_11_05, m_options.read_only};
  bool m_agreed = false;  // whether an "initialize" has fixed the version
};

// The reply to one line, with any tool it calls run on this thread; nothing
// for a notification, a blank line, or a line skipped under 2024-11-05.
std::optional<std::string> answer_line(Session& session, std::string_view line);

// answer_line for one line of a connection that has had no handshake.
std::optional<std::string> answer_line(std::string_view line);

}  // namespace studio::mcp
