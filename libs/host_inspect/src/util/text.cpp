#include "host_inspect/text.hpp"

#include <cstdint>
#include <limits>

namespace host_inspect {

namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// Looks at the UTF-8 sequence that starts `s`: `expected` is the length its
// lead byte announces (0 for a byte that can never lead), `valid` how many of
// its bytes are acceptable in turn (overlong forms, surrogates and values above
// U+10FFFF are not). The sequence is valid when both agree; otherwise the first
// max(valid, 1) bytes become one replacement character, the "maximal subpart"
// practice of Unicode and WHATWG.
struct SequenceInfo {
  std::size_t expected = 0;
  std::size_t valid = 0;
};

SequenceInfo inspect_sequence(std::string_view s) {
  const auto lead = static_cast<std::uint8_t>(s[0]);
  if (lead < 0x80) {
    return {1, 1};
  }
  SequenceInfo info;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    info.expected = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    info.expected = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    info.expected = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return {0, 0};
  }
  info.valid = 1;
  while (info.valid < info.expected && info.valid < s.size()) {
    const auto b = static_cast<std::uint8_t>(s[info.valid]);
    if (b < (info.valid == 1 ? low : 0x80) || b > (info.valid == 1 ? high : 0xBF)) {
      break;
    }
    ++info.valid;
  }
  return info;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Copy ASCII runs in one go: most tool output is nothing else.
    std::size_t run = i;
    while (run < bytes.size() && static_cast<std::uint8_t>(bytes[run]) < 0x80) {
      ++run;
    }
    out.append(bytes.substr(i, run - i));
    i = run;
    if (i == bytes.size()) {
      break;
    }
    const SequenceInfo info = inspect_sequence(bytes.substr(i));
    if (info.expected > 0 && info.valid == info.expected) {
      out.append(bytes.substr(i, info.valid));
      i += info.valid;
    } else {
      out.append(k_replacement);
      i += info.valid > 0 ? info.valid : 1;
    }
  }
  return out;
}

namespace {

// Whether `text` starts with a character that is invisible or breaks a line
// without being a control: a bidirectional embedding, override or isolate
// (U+202A to U+202E, U+2066 to U+2069), which would reorder the rest of a
// line ("\u202Egnp.exe" shows as "exe.png"); a zero-width space, joiner or
// non-joiner (U+200B to U+200D, U+2060); the line and paragraph separators
// (U+2028, U+2029); or the byte order mark U+FEFF. All are three bytes long.
bool is_hidden_format_char(std::string_view text) {
  if (text.size() < 3) {
    return false;
  }
  const auto first = static_cast<std::uint8_t>(text[0]);
  const auto second = static_cast<std::uint8_t>(text[1]);
  const auto third = static_cast<std::uint8_t>(text[2]);
  if (first == 0xEF) {
    return second == 0xBB && third == 0xBF;
  }
  if (first != 0xE2) {
    return false;
  }
  return (second == 0x80 && ((third >= 0x8B && third <= 0x8D) || third == 0xA8 || third == 0xA9 ||
                             (third >= 0xAA && third <= 0xAE))) ||
         (second == 0x81 && (third == 0xA0 || (third >= 0xA6 && third <= 0xA9)));
}

}  // namespace

std::string printable_name(std::string_view bytes) {
  const std::string decoded = decode_utf8_lossy(bytes);
  std::string out;
  out.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(decoded[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out.append(k_replacement);
    } else if (byte == 0xC2 && i + 1 < decoded.size() &&
               static_cast<std::uint8_t>(decoded[i + 1]) <= 0x9F) {
      out.append(k_replacement);  // U+0080 to U+009F
      ++i;
    } else if (is_hidden_format_char(std::string_view(decoded).substr(i))) {
      out.append(k_replacement);
      i += 2;
    } else {
      out += decoded[i];
    }
  }
  return out;
}

std::size_t first_char_length(std::string_view text) {
  const SequenceInfo info = inspect_sequence(text);
  return info.expected > 0 && info.valid == info.expected ? info.valid : 1;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool has_feed = end != std::string_view::npos;
    if (!has_feed) {
      end = text.size();
    }
    std::string_view line = text.substr(start, end - start);
    if (has_feed && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) {
      ++n;
    }
  }
  return n;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t chars = count_chars(text);
  if (chars < width) {
    out.append(width - chars, ' ');
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

namespace {

// Length of the white space character at the start of `s`, or 0. White space is
// Unicode's White_Space property: ASCII tab to carriage return and space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::size_t white_space_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = b(0);
  if (lead == ' ' || (lead >= 0x09 && lead <= 0x0D)) {
    return 1;
  }
  if (lead == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) {
    return 2;
  }
  if (s.size() < 3) {
    return 0;
  }
  if (lead == 0xE1 && b(1) == 0x9A && b(2) == 0x80) {
    return 3;
  }
  if (lead == 0xE2 && b(1) == 0x80 &&
      (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;
  }
  if (lead == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) {
    return 3;
  }
  if (lead == 0xE3 && b(1) == 0x80 && b(2) == 0x80) {
    return 3;
  }
  return 0;
}

}  // namespace

std::vector<std::string_view> split_at(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t space = white_space_length(text.substr(i));
    if (space > 0) {
      if (start != std::string_view::npos) {
        pieces.push_back(text.substr(start, i - start));
        start = std::string_view::npos;
      }
      i += space;
      continue;
    }
    if (start == std::string_view::npos) {
      start = i;
    }
    ++i;
  }
  if (start != std::string_view::npos) {
    pieces.push_back(text.substr(start));
  }
  return pieces;
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t space = white_space_length(text.substr(start));
    if (space == 0) {
      break;
    }
    start += space;
  }
  std::size_t end = start;
  std::size_t i = start;
  while (i < text.size()) {
    const std::size_t space = white_space_length(text.substr(i));
    if (space > 0) {
      i += space;
    } else {
      end = ++i;
    }
  }
  return text.substr(start, end - start);
}

template <typename Unsigned>
std::optional<Unsigned> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  Unsigned value = 0;
  constexpr Unsigned k_max = std::numeric_limits<Unsigned>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<Unsigned>(c - '0');
    if (value > (k_max - digit) / 10) {
      return std::nullopt;
    }
    value = static_cast<Unsigned>(value * 10 + digit);
  }
  return value;
}

template std::optional<std::uint16_t> parse_unsigned(std::string_view);
template std::optional<std::uint32_t> parse_unsigned(std::string_view);
template std::optional<std::uint64_t> parse_unsigned(std::string_view);

}  // namespace host_inspect
