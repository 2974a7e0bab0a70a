#include "mcp/stdio.hpp"

namespace studio::mcp {

namespace {

constexpr std::size_t k_chunk = 64 * 1024;

}  // namespace

host_inspect::Result<std::optional<std::string_view>> LineReader::next_line() {
  for (;;) {
    const std::size_t feed = m_buffer.find('\n', m_start + m_scanned);
    if (feed != std::string::npos) {
      std::string_view line(m_buffer.data() + m_start, feed - m_start);
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      m_start = feed + 1;
      m_scanned = 0;
      return line;
    }
    m_scanned = m_buffer.size() - m_start;
    if (m_ended) {
      if (m_scanned == 0) {
        return std::nullopt;
      }
      std::string_view line(m_buffer.data() + m_start, m_scanned);
      m_start = m_buffer.size();
      m_scanned = 0;
      return line;
    }
    // Drop the lines already handed out before reading more, so a long
    // session keeps only the line in progress.
    if (m_start > 0) {
      m_buffer.erase(0, m_start);
      m_start = 0;
    }
    const std::size_t kept = m_buffer.size();
    m_buffer.resize(kept + k_chunk);
    auto got = m_read(m_buffer.data() + kept, k_chunk);
    m_buffer.resize(kept + (got ? *got : 0));
    if (!got) {
      return tl::unexpected(got.error());
    }
    if (*got == 0) {
      m_ended = true;
    }
  }
}

}  // namespace studio::mcp
