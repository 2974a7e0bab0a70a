// The seven MCP tools: their descriptors for "tools/list" and their
// execution for "tools/call", each a thin adaptor over one inspection
// operation. What a client sees depends on the protocol version it agreed.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/json.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace studio::mcp {

// The result of "tools/list" as compact JSON: the descriptors of the tools on
// offer, in catalogue order. Under 2024-11-05 they are the original
// three-member descriptors; newer versions add titles, annotations, bounds
// and (from 2025-06-18) output schemas; per-request versions add the
// caching hints and the server's name. Written once for each offer.
const std::string& tools_list_result(const Offer& offer);

inline constexpr std::uint64_t k_default_tail = 50;

// The most log text container_logs returns: 1 MiB. A longer log keeps its
// end, after one line that says how much was left out.
inline constexpr std::size_t k_max_log_bytes = 1024 * 1024;

// `text` cut to its last `limit` bytes when it is longer, starting at a line
// when one starts in them, after a line that says how many bytes were left out.
std::string cut_log(std::string text, std::size_t limit = k_max_log_bytes);

// The arguments the tools read; those a call leaves out keep these values.
struct ToolArguments {
  std::uint16_t port = 0;
  std::string id_or_name;
  std::uint64_t tail = k_default_tail;
  std::optional<double> since;  // seconds since 1970
  std::size_t max_bytes = k_max_log_bytes;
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

// What a "tools/call" asks for once read: the call to run, or the answer to
// give at once instead (a result for a call its tool refuses, an error).
struct CallRequest {
  std::optional<ToolCall> call;
  tl::expected<std::string, RpcError> answer;
};

// Reads the call that `params` names ("name", with its "arguments"). A tool
// that is not on offer, or arguments that are no object, are an error; an
// argument outside the tool's input schema (a port that is no whole number
// from 0 to 65535, a missing or empty container reference) is refused,
// naming the argument and why: with -32602 up to 2025-06-18, as the tool's
// failure ("isError") from 2025-11-25 on. Undeclared members are ignored.
CallRequest read_tool_call(const host_inspect::JsonObject& params, const Offer& offer);

// What a tool's operation gave: the text of its one content item, or, for
// the tools that return records, the records as the structured content and
// the member of it that holds them (empty when they are all of it).
struct ToolOutput {
  std::string text;
  std::optional<host_inspect::RecordJson> structured;
  std::string_view records_member;
};

// Runs the call's tool, its inspection operation on its arguments.
using RunTool = host_inspect::Result<ToolOutput> (*)(const ToolCall& call);
host_inspect::Result<ToolOutput> run_tool(const ToolCall& call);

// Runs the call through `run` and gives the result object as compact JSON, or
// (2024-11-05 only) the error reply of a failed tool; newer versions report a
// failure as a result with "isError" true. Where a tool has an output schema
// (2025-06-18 on), its text is its structured content, written out; before,
// the records alone. An exception thrown by `run` is a failure like any other.
tl::expected<std::string, RpcError> call_tool(const ToolCall& call, RunTool run = run_tool);

}  // namespace studio::mcp
