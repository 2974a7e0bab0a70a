#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>

namespace fuzz_support {

namespace {

// Decodes the character at `at`; nothing (and `at` unchanged) when the bytes
// there are no valid UTF-8 sequence.
bool next_code_point(std::string_view text, std::size_t& at, std::uint32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length = 0;
  std::uint32_t value = 0;
  std::uint32_t lowest = 0;
  if (lead < 0x80) {
    code_point = lead;
    ++at;
    return true;
  }
  if (lead >= 0xC0 && lead < 0xE0) {
    length = 2;
    value = lead & 0x1FU;
    lowest = 0x80;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3;
    value = lead & 0x0FU;
    lowest = 0x800;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    length = 4;
    value = lead & 0x07U;
    lowest = 0x10000;
  } else {
    return false;
  }
  if (text.size() - at < length) {
    return false;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0U) != 0x80U) {
      return false;
    }
    value = (value << 6U) | (byte(at + i) & 0x3FU);
  }
  if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return false;
  }
  code_point = value;
  at += length;
  return true;
}

}  // namespace

void check_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

bool is_utf8(std::string_view text) {
  std::uint32_t code_point = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (!next_code_point(text, at, code_point)) {
      return false;
    }
  }
  return true;
}

bool is_printable_utf8(std::string_view text) {
  std::uint32_t code_point = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (!next_code_point(text, at, code_point)) {
      return false;
    }
    if (code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0)) {
      return false;
    }
  }
  return true;
}

}  // namespace fuzz_support
