// The MCP server's input cut into lines, of any length.
#pragma once

#include "host_inspect/error.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace studio::mcp {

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
