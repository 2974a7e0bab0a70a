// When the console is coloured, how a coloured piece is written, and how
// many cells of the screen a text takes.
#include "terminal/colour.hpp"

#include "terminal/cell_width.hpp"
#include "terminal/terminal.hpp"

#include <gtest/gtest.h>

namespace studio {
namespace {

TEST(ColourWanted, SwitchesAndTerminal) {
  struct Case {
    std::optional<std::string> no_color, clicolor, clicolor_force;
    bool terminal;
    bool wanted;
    std::optional<std::string> term = std::nullopt;
  };
  const auto unset = std::nullopt;
  const Case cases[] = {
      {unset, unset, unset, true, true},
      {unset, unset, unset, false, false},
      {"1", unset, unset, true, false},
      {"", unset, unset, true, false},  // NO_COLOR counts when set at all
      {unset, "0", unset, true, false},
      {unset, "1", unset, false, false},
      {unset, unset, "1", false, true},
      {unset, unset, "0", true, true},  // "0" does not force, nor forbid
      {unset, unset, "0", false, false},
      {"1", unset, "1", false, true},  // forcing wins over NO_COLOR
      {unset, "0", "yes", false, true},
      // A terminal that takes no escape sequences gets none, unless forced.
      {unset, unset, unset, true, false, "dumb"},
      {unset, unset, "1", true, true, "dumb"},
      {unset, unset, unset, true, true, "xterm-256color"},
      {unset, unset, unset, true, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colour_wanted({c.no_color, c.clicolor, c.clicolor_force, c.terminal, c.term}),
              c.wanted)
        << c.no_color.value_or("-") << " " << c.clicolor.value_or("-") << " "
        << c.clicolor_force.value_or("-") << " " << c.terminal << " " << c.term.value_or("-");
  }
}

TEST(Paint, WrapsTextInTheSequenceOrLeavesItPlain) {
  EXPECT_EQ(paint(true, k_bold_cyan, "x"), "\x1b[1;36mx\x1b[0m");
  EXPECT_EQ(paint(true, k_dimmed, "--"), "\x1b[2m--\x1b[0m");
  EXPECT_EQ(paint(true, k_yellow, ""), "\x1b[33m\x1b[0m");
  EXPECT_EQ(paint(false, k_bold_red, "x"), "x");
}

// Columns line up on the screen: East Asian wide characters take two cells,
// combining marks none; a cut ends in "…" within the cells given.
TEST(CellWidth, CountsCellsAndCutsWithinThem) {
  const struct {
    std::string_view text;
    std::size_t cells;
  } widths[] = {
      {"node", 4},
      {"caf\xc3\xa9", 4},                           // é, one code point
      {"cafe\xcc\x81", 4},                          // e and a combining acute
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 6},  // 日本語
      {"\xef\xbc\xa1", 2},                          // a fullwidth A
      {"\xf0\x9f\x90\xb3", 2},                      // an emoji whale
      {"a\xe2\x80\x8b"
       "b",
       2},                  // a zero width space
      {"\xea\xb0\x80", 2},  // a Hangul syllable
      {"\xff", 1},          // an invalid byte: one U+FFFD
  };
  for (const auto& w : widths) {
    EXPECT_EQ(display_width(w.text), w.cells) << w.text;
  }
  const struct {
    std::string_view text;
    std::size_t cells;
    std::string_view fitted;
  } cuts[] = {
      {"node server.js", 14, "node server.js"},
      {"node server.js", 8, "node se\u2026"},
      {"node server.js", 1, "\u2026"},
      {"node server.js", 0, ""},
      // Wide characters are never split: one that does not fit leaves a blank.
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 5, "\xe6\x97\xa5\xe6\x9c\xac\u2026"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 4, "\xe6\x97\xa5\u2026"},
      // A combining mark stays with its letter.
      {"cafe\xcc\x81 bar", 5, "cafe\xcc\x81\u2026"},
  };
  for (const auto& c : cuts) {
    EXPECT_EQ(fit_to_cells(c.text, c.cells), c.fitted) << c.text << " " << c.cells;
    EXPECT_LE(display_width(fit_to_cells(c.text, c.cells)), c.cells);
  }
  EXPECT_EQ(pad_to_cells("\xe6\x97\xa5", 4), "\xe6\x97\xa5  ");
  std::string column;
  append_column(column, false, k_white, "\xe6\x97\xa5\xe6\x9c\xac", 8);
  EXPECT_EQ(column, "\xe6\x97\xa5\xe6\x9c\xac     ");
}

TEST(TerminalColumns, ColumnsFromTheEnvironmentWhenAPositiveNumber) {
  EXPECT_EQ(columns_from_environment("120"), 120u);
  EXPECT_EQ(columns_from_environment("+80"), 80u);
  for (const char* ignored : {"", "0", "-1", "wide", "80 ", "1e3", "99999999999"}) {
    EXPECT_EQ(columns_from_environment(ignored), 0u) << ignored;
  }
  EXPECT_EQ(columns_from_environment(nullptr), 0u);
}

}  // namespace
}  // namespace studio
