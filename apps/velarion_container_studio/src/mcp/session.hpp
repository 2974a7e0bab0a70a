// One connection's protocol state, and what each line it sends asks of the
// server: a reply that is ready at once, tool calls to run, a cancellation.
#pragma once

#include "mcp/jsonrpc.hpp"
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
  // A message that is ready at once (one compact JSON line, no line feed).
  std::optional<std::string> reply;
  // For a line that calls tools: runs them and gives the reply, if any.
  std::function<std::optional<std::string>()> work;
  // The id of a single "tools/call" request, which a cancellation may name.
  std::optional<IdText> id;
  // The request that a "notifications/cancelled" names.
  std::optional<IdText> cancel;
  // Whether the line was read under 2024-11-05 (or before any handshake),
  // whose replies come out one after another in request order.
  bool in_order = true;
};

// The version that "initialize" agreed on (2024-11-05 until then), whether a
// request of a per-request version has come, and what the server offers.
// Requests that name their version in params._meta are served by that
// version alone, beside the handshake's. Not thread-safe: the reader alone
// plans lines.
struct Session {
  explicit Session(ServerOptions options = {}) : m_options(options) {}

  // Reads one line (without its line ending) and says what it asks for.
  // Never throws.
  Plan plan(std::string_view line);

  // What a line longer than the reader holds gets: an error without an id.
  Plan plan_too_long();

  // The version the handshake agreed on.
  ProtocolVersion version() const { return m_offer.version; }

  // Whether the connection keeps the rules of 2024-11-05 for lines that
  // name no version: no handshake agreed on another, and no request named a
  // per-request version. Such a connection gets every reply, in order,
  // before the server ends at the end of its input.
  bool keeps_2024_11_05() const {
    return m_offer.version == ProtocolVersion::v2024_11_05 && !m_per_request_seen;
  }

  ServerOptions m_options;
  Offer m_offer{ProtocolVersion::v2024_11_05, m_options.read_only};
  bool m_agreed = false;            // whether an "initialize" has fixed the version
  bool m_per_request_seen = false;  // whether a request named a per-request version
};

// The reply to one line, with any tool it calls run on this thread; nothing
// for a notification, a blank line, or a line skipped under 2024-11-05.
std::optional<std::string> answer_line(Session& session, std::string_view line);

// answer_line for one line of a connection that has had no handshake.
std::optional<std::string> answer_line(std::string_view line);

}  // namespace studio::mcp
