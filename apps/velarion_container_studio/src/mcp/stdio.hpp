// The MCP server's standard streams: input read as lines of any length,
// output written straight to the descriptor, bytes unchanged both ways.
#pragma once

#include "host_inspect/error.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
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

// Splits a byte stream into lines. Each line is the bytes up to the next line
// feed, without it and without one carriage return right before it; a last
// line without a line feed is a line as it stands.
struct LineReader {
  using Read = std::function<host_inspect::Result<std::size_t>(char*, std::size_t)>;

  explicit LineReader(Read read) : m_read(std::move(read)) {}

  // The next line, valid until the next call; nothing once input has ended.
  [[nodiscard]] host_inspect::Result<std::optional<std::string_view>> next_line();

  Read m_read;
  std::string m_buffer;       // room for reads; only [m_start, m_end) is input not yet handed out
  std::size_t m_start = 0;    // first byte of the line being read
  std::size_t m_end = 0;      // end of the bytes read
  std::size_t m_scanned = 0;  // bytes after m_start known to hold no line feed
  bool m_ended = false;
};

}  // namespace studio::mcp
