// What the fuzz targets share: the input as text, checks that stop the run
// with a message (the fuzzer then keeps the input), and the properties of
// text that every parser's output must have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzz_support {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Prints what failed and where, then aborts.
[[noreturn]] void check_failed(const char* condition, const char* file, int line);

// Whether `text` is UTF-8 throughout (no overlong forms, surrogates, values
// above U+10FFFF or cut sequences), checked apart from the program's decoder.
bool is_utf8(std::string_view text);

// Whether `text` is UTF-8 without control characters (C0, DEL, C1): fit for
// one cell of a table on a terminal.
bool is_printable_utf8(std::string_view text);

}  // namespace fuzz_support

// Aborts the run when `condition` is false, naming it.
#define FUZZ_CHECK(condition) \
  ((condition) ? void() : ::fuzz_support::check_failed(#condition, __FILE__, __LINE__))
