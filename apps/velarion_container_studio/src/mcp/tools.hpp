// The seven MCP tools: their descriptors for "tools/list" and their
// execution for "tools/call", each a thin adaptor over one inspection
// operation. What a client sees depends on the protocol version it agreed.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/json.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/protocol.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace studio::mcp {

// The result of "tools/list" as compact JSON: the descriptors of the tools on
// offer, in catalogue order. Under 2024-11-05 they are the original
// three-member descriptors; newer versions add titles, annotations, bounds
// and (2025-06-18) output schemas. Written once for each offer.
const std::string& tools_list_result(const Offer& offer);

inline constexpr std::uint64_t k_default_tail = 50;

// The arguments the tools read; those a call leaves out keep these values.
struct ToolArguments {
  std::uint16_t port = 0;
  std::string id_or_name;
  std::uint64_t tail = k_default_tail;
};

// One row of the catalogue: a tool's descriptors, effects and runner.
struct Tool;

// A "tools/call" whose tool and arguments have been read: ready to run.
struct ToolCall {
  const Tool* tool = nullptr;
  ToolArguments arguments;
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

// Runs the call's tool, its inspection operation on its arguments.
using RunTool = host_inspect::Result<ToolOutput> (*)(const ToolCall& call);
host_inspect::Result<ToolOutput> run_tool(const ToolCall& call);

// Runs the call through `run` and gives the result object as compact JSON, or
// (2024-11-05 only) the error reply of a failed tool; newer versions report a
// failure as a result with "isError" true. An exception thrown by `run` is a
// failure like any other.
tl::expected<std::string, RpcError> call_tool(const ToolCall& call, RunTool run = run_tool);

}  // namespace studio::mcp
