#include "containers/log_stream.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace host_inspect {

Result<void> LogStreamReader::feed(std::string_view bytes) {
  if (!m_multiplexed) {
    if (!bytes.empty()) {
      m_sink(LogStream::standard_output, bytes);
    }
    return {};
  }
  while (!bytes.empty()) {
    if (m_left == 0) {
      const std::size_t take = std::min(m_header.size() - m_header_filled, bytes.size());
      std::copy_n(bytes.begin(), take, m_header.begin() + m_header_filled);
      m_header_filled += take;
      bytes.remove_prefix(take);
      if (m_header_filled < m_header.size()) {
        return {};
      }
      m_header_filled = 0;
      // Standard input (0) is never logged; a TTY's raw output read as frames
      // would show here as any other byte.
      if ((m_header[0] != 1 && m_header[0] != 2) || m_header[1] != 0 || m_header[2] != 0 ||
          m_header[3] != 0) {
        return fail(
            fmt::format("The engine's log stream has a bad frame header (stream {})", m_header[0]));
      }
      m_stream = static_cast<LogStream>(m_header[0]);
      m_left = (std::uint32_t{m_header[4]} << 24) | (std::uint32_t{m_header[5]} << 16) |
               (std::uint32_t{m_header[6]} << 8) | std::uint32_t{m_header[7]};
      continue;
    }
    const std::size_t take = std::min<std::size_t>(m_left, bytes.size());
    m_sink(m_stream, bytes.substr(0, take));
    bytes.remove_prefix(take);
    m_left -= static_cast<std::uint32_t>(take);
  }
  return {};
}

Result<void> LogStreamReader::finish() const {
  if (m_multiplexed && m_header_filled != 0) {
    return fail("The engine's log stream ended inside a frame header");
  }
  return {};
}

}  // namespace host_inspect
