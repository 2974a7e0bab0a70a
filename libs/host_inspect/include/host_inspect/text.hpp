// Decoding and splitting of the text that child processes print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host_inspect {

// `bytes` as UTF-8, with every invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// A name read from the system (a process's image name), fit to print on one
// line of a table or a terminal: decoded as UTF-8 with replacement, and every
// control character (C0, DEL, C1), bidirectional control (U+202A to
// U+202E, U+2066 to U+2069), zero-width character (U+200B to U+200D,
// U+2060, U+FEFF) and line or paragraph separator (U+2028, U+2029) replaced
// by U+FFFD as well.
std::string printable_name(std::string_view bytes);

// Lines split at line feeds, each without its line feed and without one
// carriage return before it. A final line feed does not start an empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// Length in bytes of the character that starts `text` (not empty): its UTF-8
// sequence when that is valid, else 1.
std::size_t first_char_length(std::string_view text);

// Number of characters (code points) in valid UTF-8 text.
std::size_t count_chars(std::string_view text);

// `text` followed by spaces up to `width` characters; never cut.
std::string pad_right(std::string_view text, std::size_t width);

// Case-insensitive comparison of ASCII letters over the whole length.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// `text` with its ASCII capitals made small; every other byte as it is.
std::string ascii_lower(std::string_view text);

}  // namespace host_inspect

namespace host_inspect {

// The pieces of `text` between occurrences of `separator`, empty pieces kept:
// "a,,b" split at "," is "a", "", "b".
std::vector<std::string_view> split_at(std::string_view text, std::string_view separator);

// The pieces of `text` between runs of white space (any Unicode white space),
// without empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);

// `text` without the white space (as split_whitespace knows it) at its start and end.
std::string_view trim_whitespace(std::string_view text);

// A decimal number: an optional "+", then one or more digits, within the range
// of the type. Anything else gives nothing.
template <typename Unsigned>
std::optional<Unsigned> parse_unsigned(std::string_view text);

extern template std::optional<std::uint16_t> parse_unsigned(std::string_view);
extern template std::optional<std::uint32_t> parse_unsigned(std::string_view);
extern template std::optional<std::uint64_t> parse_unsigned(std::string_view);

}  // namespace host_inspect
