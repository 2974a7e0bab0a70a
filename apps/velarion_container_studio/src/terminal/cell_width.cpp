#include "terminal/cell_width.hpp"

#include "terminal/cell_width_table.hpp"

#include <algorithm>

namespace studio {

namespace {

bool in_ranges(char32_t code_point, std::span<const CodePointRange> ranges) {
  const auto found = std::upper_bound(
      ranges.begin(), ranges.end(), code_point,
      [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return found != ranges.begin() && code_point <= std::prev(found)->last;
}

// The code point at the start of `text` (not empty) and its length in bytes;
// an invalid sequence is one byte of U+FFFD.
std::pair<char32_t, std::size_t> first_code_point(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    return {lead, 1};
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    least = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (text.size() < length) {
    return {0xFFFD, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) {
      return {0xFFFD, 1};
    }
    value = value << 6 | (byte(i) & 0x3Fu);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {0xFFFD, 1};
  }
  return {value, length};
}

}  // namespace

std::size_t code_point_cells(char32_t code_point) {
  if (code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0)) {
    return 0;
  }
  if (code_point < 0x300) {
    return 1;
  }
  if (in_ranges(code_point, zero_width_ranges())) {
    return 0;
  }
  return in_ranges(code_point, double_width_ranges()) ? 2 : 1;
}

std::size_t display_width(std::string_view text) {
  std::size_t cells = 0;
  while (!text.empty()) {
    const auto [code_point, length] = first_code_point(text);
    cells += code_point_cells(code_point);
    text.remove_prefix(length);
  }
  return cells;
}

std::string fit_to_cells(std::string_view text, std::size_t cells) {
  if (display_width(text) <= cells) {
    return std::string(text);
  }
  if (cells == 0) {
    return {};
  }
  // Characters while they leave the ellipsis its cell; a combining mark
  // stays with the character it follows.
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    const auto [code_point, length] = first_code_point(text.substr(end));
    const std::size_t width = code_point_cells(code_point);
    if (width > 0 && used + width > cells - 1) {
      break;
    }
    used += width;
    end += length;
  }
  return std::string(text.substr(0, end)) + "\u2026";
}

std::string pad_to_cells(std::string_view text, std::size_t cells) {
  std::string out(text);
  const std::size_t width = display_width(text);
  if (width < cells) {
    out.append(cells - width, ' ');
  }
  return out;
}

}  // namespace studio
