// The MCP server: JSON-RPC 2.0 over standard input and output, one message
// per line. The reader never waits for a tool: tools run on the job loop's
// threads, so input that ends or a cancellation is seen while a tool runs.
#pragma once

#include "host_inspect/error.hpp"
#include "mcp/job_loop.hpp"
#include "mcp/line_reader.hpp"
#include "mcp/session.hpp"

namespace studio::mcp {

// Answers every line that `read` delivers, writing nothing but reply lines;
// a line that is not valid UTF-8, or longer than k_max_line_bytes, is one
// bad line. At the end of input, under 2024-11-05 every line read is still
// answered before it returns success; under newer versions it returns at
// once, ending the tools still running and dropping the replies a client
// that does not read has left unwritten. Fails with "Stdin read error: {}"
// when input cannot be read, and with "Stdout write error: {}" when a reply
// cannot be written. `write` is called from one thread, which may outlive
// the call when a write does not return.
// `try_write`, when given, writes what the output takes without waiting, so
// that most replies need no hand-over to the writer.
[[nodiscard]] host_inspect::Result<void> serve_lines(LineReader::Read read, const WriteReply& write,
                                                     ServerOptions options = {},
                                                     TryWriteReply try_write = {});

// serve_lines over standard input and output.
[[nodiscard]] host_inspect::Result<void> run_mcp_server(ServerOptions options = {});

}  // namespace studio::mcp
