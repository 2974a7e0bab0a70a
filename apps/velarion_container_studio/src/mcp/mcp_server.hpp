// The MCP server: JSON-RPC 2.0 over standard input and output, one message
// per line, answered one after another on the calling thread.
#pragma once

#include "host_inspect/error.hpp"
#include "mcp/stdio.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace studio::mcp {

// The reply to one input line (without its line ending), as one compact JSON
// line without a line feed; nothing for a notification, a blank line or a
// line that is not one JSON value. Tools named in the line run before it
// returns. Never fails and never throws, whatever the bytes.
std::optional<std::string> answer_line(std::string_view line);

// Writes one reply line, line feed included, in full.
using WriteReply = std::function<host_inspect::Result<void>(std::string_view)>;

// Answers every line that `read` delivers until input ends (success), writing
// nothing but reply lines. Fails with "Stdin read error: {}" when input cannot
// be read or a line is not UTF-8, and with "Stdout write error: {}" when a
// reply cannot be written.
[[nodiscard]] host_inspect::Result<void> serve_lines(LineReader::Read read,
                                                     const WriteReply& write);

// serve_lines over standard input and output.
[[nodiscard]] host_inspect::Result<void> run_mcp_server();

}  // namespace studio::mcp
