// When the console is coloured, and how a coloured piece is written.
#include "terminal/colour.hpp"

#include <gtest/gtest.h>

namespace studio {
namespace {

TEST(ColourWanted, SwitchesAndTerminal) {
  struct Case {
    std::optional<std::string> no_color, clicolor, clicolor_force;
    bool terminal;
    bool wanted;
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colour_wanted({c.no_color, c.clicolor, c.clicolor_force, c.terminal}), c.wanted)
        << c.no_color.value_or("-") << " " << c.clicolor.value_or("-") << " "
        << c.clicolor_force.value_or("-") << " " << c.terminal;
  }
}

TEST(Paint, WrapsTextInTheSequenceOrLeavesItPlain) {
  EXPECT_EQ(paint(true, k_bold_cyan, "x"), "\x1b[1;36mx\x1b[0m");
  EXPECT_EQ(paint(true, k_dimmed, "--"), "\x1b[2m--\x1b[0m");
  EXPECT_EQ(paint(true, k_yellow, ""), "\x1b[33m\x1b[0m");
  EXPECT_EQ(paint(false, k_bold_red, "x"), "x");
}

}  // namespace
}  // namespace studio
