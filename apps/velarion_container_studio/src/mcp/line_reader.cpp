#include "mcp/line_reader.hpp"

#include <cstring>

namespace studio::mcp {

namespace {

constexpr std::size_t k_chunk = 64 * 1024;

}  // namespace

host_inspect::Result<std::optional<Line>> LineReader::next_line() {
  for (;;) {
    const std::string_view pending(m_buffer.data() + m_start, m_end - m_start);
    const std::size_t feed = pending.find('\n', m_scanned);
    if (feed != std::string_view::npos) {
      std::string_view line = pending.substr(0, feed);
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      m_start += feed + 1;
      m_scanned = 0;
      if (m_skipping || line.size() > m_max_bytes) {
        m_skipping = false;
        return Line{{}, true};
      }
      return Line{line, false};
    }
    m_scanned = pending.size();
    // One byte more than the limit may be the carriage return before a line
    // feed; beyond that, the line is too long whatever follows.
    if (!m_skipping && pending.size() > m_max_bytes + 1) {
      m_skipping = true;
    }
    if (m_skipping) {
      m_start = m_end = m_scanned = 0;
    }
    if (m_ended) {
      if (pending.empty() && !m_skipping) {
        return std::nullopt;
      }
      m_start = m_end;
      m_scanned = 0;
      if (m_skipping || pending.size() > m_max_bytes) {
        m_skipping = false;
        return Line{{}, true};
      }
      return Line{pending, false};
    }
    // Move the line in progress to the front before reading more, so a long
    // session keeps only that line. The room only ever grows: filling a new
    // chunk with zeros for every read cost more than answering a request.
    if (m_start > 0) {
      std::memmove(m_buffer.data(), m_buffer.data() + m_start, m_end - m_start);
      m_end -= m_start;
      m_start = 0;
    }
    if (m_buffer.size() < m_end + k_chunk) {
      m_buffer.resize(m_end + k_chunk);
    }
    auto got = m_read(m_buffer.data() + m_end, k_chunk);
    if (!got) {
      return tl::unexpected(got.error());
    }
    if (*got == 0) {
      m_ended = true;
    }
    m_end += *got;
  }
}

}  // namespace studio::mcp
