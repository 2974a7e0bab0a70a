// JSON-RPC 2.0 as the MCP server reads and writes it: one message per line,
// the checks a line passes before it is planned, the error codes, and the
// reply lines, written compactly with members in key order.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/json.hpp"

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

// Values nested deeper than this are not built: the JSON library copies and
// writes values recursively, so an id nested a hundred thousand levels deep
// would overflow the stack. Such a line is still read to its end.
inline constexpr int k_max_depth = 128;

// Whether a line is blank: empty, or nothing but Unicode white space (U+00A0
// and U+3000 too).
bool blank_line(std::string_view line);

// Whether `text` is UTF-8 throughout: no overlong forms, surrogates or values
// above U+10FFFF, no sequence cut short.
bool valid_utf8(std::string_view text);

// A line read as one JSON value.
struct ParsedLine {
  host_inspect::JsonObject value;
  bool too_deep = false;    // parts nested deeper than k_max_depth were left out
  bool id_complete = true;  // the top-level "id" was not among them
};

// The line as one JSON value, with nothing but space, tab, carriage return
// and line feed around it; nothing when it is not one.
std::optional<ParsedLine> parse_line(std::string_view line);

// The reply to the request `id` whose result is `result` (JSON text already
// written): one compact line without its line feed.
std::string result_line(const host_inspect::JsonObject& id, std::string_view result);

// The reply to the request `id`: its result, or its error.
std::string reply_line(const host_inspect::JsonObject& id,
                       const tl::expected<std::string, RpcError>& outcome);

// The error reply to the request `id` (null for a request whose id is unknown).
std::string error_line(const host_inspect::JsonObject& id, int code, std::string message);

// What the exception being handled says ("out of memory" for std::bad_alloc);
// call it only inside a catch block.
std::string exception_text();

}  // namespace studio::mcp
