// Colour: whether to colour standard output, and the SGR pieces that colour
// one text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace studio {

// SGR codes of one coloured piece, such as "1;36" for bold cyan.
struct Style {
  std::string_view codes;
};

inline constexpr Style k_bold_cyan{"1;36"};
inline constexpr Style k_bold_green{"1;32"};
inline constexpr Style k_bold_yellow{"1;33"};
inline constexpr Style k_bold_white{"1;37"};
inline constexpr Style k_bold_red{"1;31"};
inline constexpr Style k_green{"32"};
inline constexpr Style k_yellow{"33"};
inline constexpr Style k_cyan{"36"};
inline constexpr Style k_white{"37"};
inline constexpr Style k_dimmed{"2"};

// The colour switches as read from the environment and the terminal.
struct ColourSwitches {
  std::optional<std::string> no_color;
  std::optional<std::string> clicolor;
  std::optional<std::string> clicolor_force;
  bool stdout_is_terminal = false;
  std::optional<std::string> term = std::nullopt;  // TERM
};

// CLICOLOR_FORCE (not "0") wins; otherwise NO_COLOR turns colour off, and
// colour needs a terminal that is not TERM=dumb and CLICOLOR other than "0".
bool colour_wanted(const ColourSwitches& switches);

// The switches of this process; the terminal test is made on standard output.
ColourSwitches read_colour_switches();

// `text` wrapped in ESC[<codes>m … ESC[0m when `colour` is on, else unchanged.
std::string paint(bool colour, Style style, std::string_view text);

// The same, appended to `out`, followed by `pad` spaces inside the colour.
void append_painted(std::string& out, bool colour, Style style, std::string_view text,
                    std::size_t pad = 0);

// One table column appended to `out`: `text` painted, the spaces that fill it
// to `width` cells of the screen (terminal/cell_width.hpp) inside the colour,
// then one space.
void append_column(std::string& out, bool colour, Style style, std::string_view text,
                   std::size_t width);

}  // namespace studio
