// The seven MCP tools: their descriptors for "tools/list" and their
// execution for "tools/call", each a thin adaptor over one inspection
// operation.
#pragma once

#include "host_inspect/json.hpp"

#include <string>

namespace studio::mcp {

// JSON-RPC's codes for a method or tool that does not exist and for a tool
// whose operation failed.
inline constexpr int k_method_not_found = -32601;
inline constexpr int k_internal_error = -32603;

// The error side of a JSON-RPC reply.
struct RpcError {
  int code = 0;
  std::string message;
};

// The seven tool descriptors, in catalogue order.
host_inspect::JsonObject list_tools();

// Runs the tool that `params` names ("name", with its "arguments") and gives
// its result object, one text item holding the tool's output, or the error
// reply for an unknown tool or a failed operation. Arguments are never
// rejected: missing or mistyped ones take their defaults.
tl::expected<host_inspect::JsonObject, RpcError> call_tool(const host_inspect::JsonObject& params);

}  // namespace studio::mcp
