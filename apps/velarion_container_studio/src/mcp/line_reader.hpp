// The MCP server's input cut into lines, each at most a fixed size.
#pragma once

#include "host_inspect/error.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace studio::mcp {

// The longest line the server reads, line ending aside: 4 MiB. A request of
// this server takes a few hundred bytes.
inline constexpr std::size_t k_max_line_bytes = 4 * 1024 * 1024;

// One line, or the mark of one that was longer than the limit (its bytes
// were passed over unread, up to its line feed).
struct Line {
  std::string_view text;
  bool too_long = false;
};

// Splits a byte stream into lines. Each line is the bytes up to the next line
// feed, without it and without one carriage return right before it; a last
// line without a line feed is a line as it stands. No more than `max_bytes`
// of a line are ever held.
struct LineReader {
  using Read = std::function<host_inspect::Result<std::size_t>(char*, std::size_t)>;

  explicit LineReader(Read read, std::size_t max_bytes = k_max_line_bytes)
      : m_read(std::move(read)), m_max_bytes(max_bytes) {}

  // The next line, valid until the next call; nothing once input has ended.
  [[nodiscard]] host_inspect::Result<std::optional<Line>> next_line();

  Read m_read;
  std::size_t m_max_bytes;
  std::string m_buffer;       // room for reads; only [m_start, m_end) is input not yet handed out
  std::size_t m_start = 0;    // first byte of the line being read
  std::size_t m_end = 0;      // end of the bytes read
  std::size_t m_scanned = 0;  // bytes after m_start known to hold no line feed
  bool m_skipping = false;    // the line being read is too long: its bytes are dropped
  bool m_ended = false;
};

}  // namespace studio::mcp
