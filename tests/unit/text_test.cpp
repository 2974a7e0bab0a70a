// Decoding and splitting of child output, and the number rule.
#include "host_inspect/text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace host_inspect {
namespace {

TEST(DecodeUtf8, InvalidSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"ABH\xD6REN", "ABH" + r + "REN"},    // code page 1252 byte
      {"\x81\x82", r + r},                  // stray continuation bytes
      {"\xC0\xAF", r + r},                  // overlong form
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82", r},                      // truncated at the end
      {"\xE2\x82x", r + "x"},               // truncated in the middle
      {"\xF0\x9F\x98", r},                  // truncated four-byte sequence
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
  }
}

TEST(PrintableName, ControlCharactersAndInvalidBytesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"node", "node"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // kept, also U+00A0 and up
      {"\xC2\xA0x", "\xC2\xA0x"},
      {"bad\xff\xfeutf", "bad" + r + r + "utf"},
      {"evil\nTCP      :22", "evil" + r + "TCP      :22"},  // no forged row
      {"a\rb\tc", "a" + r + "b" + r + "c"},
      {"\x1b[31mred", r + "[31mred"},  // no terminal control
      {std::string("nul\0x", 5), "nul" + r + "x"},
      {"del\x7f", "del" + r},
      {"c1\xC2\x85\xC2\x9B\xC2\x9F", "c1" + r + r + r},  // NEL, CSI, APC
      // Bidi embeddings, overrides and isolates, U+202A-E and U+2066-9: no reordered line.
      {"\xE2\x80\xAEgnp.exe", r + "gnp.exe"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", r + r + r + r},
      {"\xE2\x81\xA6"
       "a\xE2\x81\xA7"
       "b\xE2\x81\xA8"
       "c\xE2\x81\xA9",
       r + "a" + r + "b" + r + "c" + r},
      // Zero-width characters, the line and paragraph separators and the byte
      // order mark: no hidden text, no broken line.
      {"a\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0z", "a" + r + r + r + r + "z"},
      {"1.0.1\xE2\x80\xA8[OTA]\xE2\x80\xA9", "1.0.1" + r + "[OTA]" + r},
      {"\xEF\xBB\xBFname", r + "name"},
      // Their neighbours stay: U+200A, U+200E, U+2027, U+202F, U+2061, U+2065, U+206A, U+FEFE.
      {"\xE2\x80\x8A\xE2\x80\x8E\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA1\xE2\x81\xA5"
       "\xE2\x81\xAA\xEF\xBB\xBE",
       "\xE2\x80\x8A\xE2\x80\x8E\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA1\xE2\x81\xA5"
       "\xE2\x81\xAA\xEF\xBB\xBE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable_name(c.in), c.out) << c.in;
  }
}

TEST(SplitLines, DropsLineFeedAndOneCarriageReturn) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), Lines{});
  EXPECT_EQ(split_lines("a\nb"), (Lines{"a", "b"}));
  EXPECT_EQ(split_lines("a\r\nb\r\n"), (Lines{"a", "b"}));
  EXPECT_EQ(split_lines("a\r\r\n\n"), (Lines{"a\r", ""}));
  EXPECT_EQ(split_lines("a\rb\r"), (Lines{"a\rb\r"}));
  EXPECT_EQ(split_lines("\n\n"), (Lines{"", ""}));
}

TEST(SplitWhitespace, AnyUnicodeWhiteSpaceSeparates) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_whitespace("  a \t b\r\n"), (Pieces{"a", "b"}));
  EXPECT_EQ(split_whitespace("a\xC2\xA0"
                             "b\xE2\x80\x83"
                             "c\xE3\x80\x80"
                             "d\xC2\x85"
                             "e"),
            (Pieces{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(split_whitespace("caf\xC3\xA9 \xE2\x82\xAC"), (Pieces{"caf\xC3\xA9", "\xE2\x82\xAC"}));
  EXPECT_EQ(split_whitespace(" \xE2\x80\x8B "), (Pieces{"\xE2\x80\x8B"}));  // zero width: no space
  EXPECT_EQ(split_whitespace(""), Pieces{});
}

TEST(TrimWhitespace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_whitespace(" \t1.0.1\r\n"), "1.0.1");
  EXPECT_EQ(trim_whitespace("\xE3\x80\x80"
                            "a b\xC2\xA0"),
            "a b");
  EXPECT_EQ(trim_whitespace("caf\xC3\xA9\xE2\x80\x8B"),
            "caf\xC3\xA9\xE2\x80\x8B");  // zero width stays
  EXPECT_EQ(trim_whitespace(" \n "), "");
  EXPECT_EQ(trim_whitespace(""), "");
}

TEST(ParseUnsigned, OptionalPlusThenDigitsWithinRange) {
  EXPECT_EQ(parse_unsigned<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(parse_unsigned<std::uint16_t>("+7"), 7);
  EXPECT_EQ(parse_unsigned<std::uint16_t>("007"), 7);
  EXPECT_EQ(parse_unsigned<std::uint16_t>("0"), 0);
  EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551615"),
            std::numeric_limits<std::uint64_t>::max());
  for (const char* bad : {"", "+", "++1", "-1", "65536", "1 ", " 1", "0x10", "1e3", "1.0", "+-1"}) {
    EXPECT_EQ(parse_unsigned<std::uint16_t>(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("4294967296"), std::nullopt);
}

TEST(PadRight, CountsCharactersAndNeverCuts) {
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  EXPECT_EQ(pad_right("caf\xC3\xA9", 5), "caf\xC3\xA9 ");
  EXPECT_EQ(pad_right("toolong", 3), "toolong");
}

}  // namespace
}  // namespace host_inspect
