// The MCP server's standard streams, the platform seam: input read as it
// arrives, output written straight to the descriptor, bytes unchanged both
// ways.
#pragma once

#include "host_inspect/error.hpp"

#include <cstddef>
#include <string_view>

namespace studio::mcp {

// Makes the standard streams fit for the protocol once the program has
// prepared its console (binary streams on Windows): on POSIX a reader that
// went away makes writes fail instead of ending the process.
void prepare_stdio();

// Reads up to `size` bytes of standard input into `buffer`: how many arrived,
// 0 at the end of input, or the system's description of the failure.
[[nodiscard]] host_inspect::Result<std::size_t> read_stdin(char* buffer, std::size_t size);

// Writes all of `bytes` to standard output, or fails with the system's
// description (after prepare_stdio, also when the reader went away). Nothing
// is held in a buffer of the program's own: once this returns, the reader
// can read the bytes, so a reply needs no separate flush.
[[nodiscard]] host_inspect::Result<void> write_stdout(std::string_view bytes);

// Writes as much of `bytes` as standard output takes without waiting: how
// many bytes it wrote (0 when it would have to wait, and always on Windows,
// whose pipes cannot tell), or the system's description of the failure.
[[nodiscard]] host_inspect::Result<std::size_t> try_write_stdout(std::string_view bytes);

}  // namespace studio::mcp
