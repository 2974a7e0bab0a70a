// The seven MCP tools: their descriptors for "tools/list" and their
// execution for "tools/call", each a thin adaptor over one inspection
// operation. What a client sees depends on the protocol version it agreed.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace studio::mcp {

// JSON-RPC's error codes.
inline constexpr int k_parse_error = -32700;
inline constexpr int k_invalid_request = -32600;
inline constexpr int k_method_not_found = -32601;
inline constexpr int k_invalid_params = -32602;
inline constexpr int k_internal_error = -32603;

// The error side of a JSON-RPC reply.
struct RpcError {
  int code = 0;
  std::string message;
};

// The MCP protocol versions this server speaks, oldest first. 2024-11-05 is
// the one a connection has until "initialize" agrees on another.
enum class ProtocolVersion { v2024_11_05, v2025_03_26, v2025_06_18 };

// The version's name as "initialize" gives it ("2025-06-18").
std::string_view version_name(ProtocolVersion version);

// The version of that name, when the server speaks it.
std::optional<ProtocolVersion> find_version(std::string_view name);

// What a connection offers: its protocol version, and whether only the tools
// that change nothing are listed and run.
struct Offer {
  ProtocolVersion version = ProtocolVersion::v2024_11_05;
  bool read_only = false;
};

// The descriptors of the tools on offer, in catalogue order. Under 2024-11-05
// they are the original three-member descriptors; newer versions add titles,
// annotations, bounds and (2025-06-18) output schemas.
host_inspect::JsonObject list_tools(const Offer& offer);

// A "tools/call" whose tool and arguments have been read: ready to run.
struct ToolCall {
  std::size_t tool = 0;  // index into the catalogue
  std::uint16_t port = 0;
  std::string id_or_name;
  std::uint64_t tail = 50;
  ProtocolVersion version = ProtocolVersion::v2024_11_05;
};

// The tool's name, as the catalogue spells it.
std::string_view tool_name(const ToolCall& call);

// Reads the call that `params` names ("name", with its "arguments"), or gives
// the error reply for a tool that is not on offer. Under 2024-11-05 arguments
// are never rejected (missing or mistyped ones take their defaults); newer
// versions reject invalid ones with -32602, naming the argument and why.
tl::expected<ToolCall, RpcError> read_tool_call(const host_inspect::JsonObject& params,
                                                const Offer& offer);

// What a tool's operation gave: the text of its one content item and, for
// the tools that return records, the records as an object.
struct ToolOutput {
  std::string text;
  std::optional<host_inspect::RecordJson> structured;
};

// Runs the call's inspection operation.
using RunTool = host_inspect::Result<ToolOutput> (*)(const ToolCall& call);
host_inspect::Result<ToolOutput> run_tool(const ToolCall& call);

// Runs the call through `run` and gives the result object as compact JSON, or
// (2024-11-05 only) the error reply of a failed tool; newer versions report a
// failure as a result with "isError" true. An exception thrown by `run` is a
// failure like any other.
tl::expected<std::string, RpcError> call_tool(const ToolCall& call, RunTool run = run_tool);

}  // namespace studio::mcp
