// JSON-RPC 2.0 as the MCP server reads and writes it: one message per line,
// the checks a line passes before it is planned, request ids, the error
// codes, and the reply lines, written compactly with members in key order.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/json.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace studio::mcp {

// JSON-RPC's error codes, and MCP's for a protocol version it does not speak.
inline constexpr int k_parse_error = -32700;
inline constexpr int k_invalid_request = -32600;
inline constexpr int k_method_not_found = -32601;
inline constexpr int k_invalid_params = -32602;
inline constexpr int k_internal_error = -32603;
inline constexpr int k_unsupported_protocol_version = -32022;

// The error side of a JSON-RPC reply.
struct RpcError {
  int code = 0;
  std::string message;
  std::optional<host_inspect::JsonObject> data;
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

// The text of the value at `path` (member names, from the top-level object
// down) in the JSON text `json`, exactly as it stands there; the last of
// repeated members counts, as it does for the parsed value. Nothing when a
// member on the way is missing or `json` is no object. `json` must be valid.
std::optional<std::string_view> raw_value(std::string_view json,
                                          std::initializer_list<std::string_view> path);

// A request id as its reply writes it back: JSON text, or "null" for a
// request whose id could not be read; an empty text leaves "id" out (the
// same case under the versions that forbid a null id).
using IdText = std::string;

// The id text of `id` (the value at `path` in the message's text `line`,
// when there is one): a string, or an integer of any size, written back as
// the line wrote it; nothing for every other value (null, a fraction, a
// boolean, an array, an object), which JSON-RPC and MCP do not allow.
std::optional<IdText> read_id(const host_inspect::JsonObject& id,
                              std::optional<std::string_view> line,
                              std::initializer_list<std::string_view> path);

// The reply to the request `id` whose result is `result` (JSON text already
// written): one compact line without its line feed.
std::string result_line(std::string_view id, std::string_view result);

// The reply to the request `id`: its result, or its error.
std::string reply_line(std::string_view id, const tl::expected<std::string, RpcError>& outcome);

// The error reply to the request `id`.
std::string error_line(std::string_view id, RpcError error);
std::string error_line(std::string_view id, int code, std::string message);

// A server's message that is no reply: the notification `method` with its
// params (JSON text already written).
std::string notification_line(std::string_view method, std::string_view params);

// What the exception being handled says ("out of memory" for std::bad_alloc);
// call it only inside a catch block.
std::string exception_text();

}  // namespace studio::mcp
