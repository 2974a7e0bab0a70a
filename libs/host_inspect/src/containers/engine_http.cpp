#include "containers/engine_http.hpp"

#include "host_inspect/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace host_inspect {

namespace {

// The longest head or framing line a reply may have.
constexpr std::size_t k_longest_head = 64 * 1024;

}  // namespace

std::string percent_encoded(std::string_view text) {
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      encoded += fmt::format("%{:02X}", byte);
    }
  }
  return encoded;
}

std::string engine_request_text(std::string_view method, std::string_view target) {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: docker\r\nUser-Agent: velarion-container\r\n"
      "Connection: close\r\n{}\r\n",
      method, target, method == "POST" ? "Content-Length: 0\r\n" : "");
}

std::optional<std::string_view> EngineReplyHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) {
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

Result<void> EngineReplyReader::parse_head(std::string_view text) {
  const auto lines = split_lines(text);
  const std::string_view status_line = lines.empty() ? std::string_view() : lines.front();
  const auto words = split_whitespace(status_line);
  if (words.size() < 2 || !words[0].starts_with("HTTP/1.")) {
    return fail("The engine's reply is not HTTP/1.1: " + decode_utf8_lossy(status_line));
  }
  const auto status = parse_unsigned<std::uint16_t>(words[1]);
  if (!status || *status < 100 || *status > 999) {
    return fail("The engine's reply has no status: " + decode_utf8_lossy(status_line));
  }
  m_head.status = *status;
  for (std::size_t index = 1; index < lines.size(); ++index) {
    const std::size_t colon = lines[index].find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    m_head.headers.emplace_back(ascii_lower(trim_whitespace(lines[index].substr(0, colon))),
                                std::string(trim_whitespace(lines[index].substr(colon + 1))));
  }
  const bool no_body = m_head.status == 204 || m_head.status == 304 || m_head.status < 200;
  const auto encoding = m_head.header("transfer-encoding");
  if (no_body) {
    m_state = State::done;
  } else if (encoding && ascii_lower(*encoding).find("chunked") != std::string::npos) {
    m_state = State::chunk_size;
  } else if (const auto length = m_head.header("content-length")) {
    const auto bytes = parse_unsigned<std::uint64_t>(*length);
    if (!bytes) {
      return fail("The engine's reply has a bad length: " + std::string(*length));
    }
    m_left = *bytes;
    m_state = m_left == 0 ? State::done : State::length;
  } else {
    m_state = State::until_close;
  }
  return {};
}

Result<void> EngineReplyReader::feed(std::string_view bytes) {
  while (!bytes.empty() && m_state != State::done) {
    switch (m_state) {
      case State::head: {
        const std::size_t before = m_pending.size();
        m_pending.append(bytes);
        const std::size_t end = m_pending.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end == std::string::npos) {
          if (m_pending.size() > k_longest_head) {
            return fail("The engine's reply head is too long");
          }
          return {};
        }
        const std::size_t used = end + 4 - before;
        TRY(parse_head(std::string_view(m_pending).substr(0, end)));
        m_pending.clear();
        bytes.remove_prefix(used);
        break;
      }
      case State::length:
      case State::chunk_data: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(m_left, bytes.size()));
        m_on_body(bytes.substr(0, take));
        bytes.remove_prefix(take);
        m_left -= take;
        if (m_left == 0) {
          m_state = m_state == State::length ? State::done : State::chunk_end;
        }
        break;
      }
      case State::until_close:
        m_on_body(bytes);
        bytes = {};
        break;
      case State::chunk_size:
      case State::chunk_end:
      case State::trailer: {
        const std::size_t line_end = bytes.find('\n');
        m_pending.append(bytes.substr(0, line_end));
        if (m_pending.size() > k_longest_head) {
          return fail("The engine's reply has a framing line that is too long");
        }
        if (line_end == std::string_view::npos) {
          return {};
        }
        bytes.remove_prefix(line_end + 1);
        std::string line = std::move(m_pending);
        m_pending.clear();
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        if (m_state == State::chunk_end) {
          if (!line.empty()) {
            return fail("The engine's reply has a chunk that overruns its size");
          }
          m_state = State::chunk_size;
        } else if (m_state == State::trailer) {
          if (line.empty()) {
            m_state = State::done;
          }
        } else {
          const std::string_view size_text =
              trim_whitespace(std::string_view(line).substr(0, line.find(';')));
          std::uint64_t size = 0;
          const auto [end, error] =
              std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
          if (size_text.empty() || error != std::errc() ||
              end != size_text.data() + size_text.size()) {
            return fail("The engine's reply has a bad chunk size: " + decode_utf8_lossy(line));
          }
          m_left = size;
          m_state = size == 0 ? State::trailer : State::chunk_data;
        }
        break;
      }
      case State::done:
        break;
    }
  }
  return {};
}

Result<void> EngineReplyReader::finish() {
  if (m_state == State::until_close) {
    m_state = State::done;
  }
  if (m_state != State::done) {
    return fail("The engine closed the connection before its reply was whole");
  }
  return {};
}

}  // namespace host_inspect
