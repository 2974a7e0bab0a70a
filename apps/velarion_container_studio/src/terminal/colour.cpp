#include "terminal/colour.hpp"

#include "terminal/cell_width.hpp"
#include "terminal/terminal.hpp"

#include <cstdlib>

namespace studio {

namespace {

std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace

bool colour_wanted(const ColourSwitches& switches) {
  if (switches.clicolor_force && *switches.clicolor_force != "0") {
    return true;
  }
  if (switches.no_color) {
    return false;
  }
  if (switches.clicolor && *switches.clicolor == "0") {
    return false;
  }
  // A terminal that says it understands no escape sequences gets none.
  if (switches.term && *switches.term == "dumb") {
    return false;
  }
  return switches.stdout_is_terminal;
}

ColourSwitches read_colour_switches() {
  ColourSwitches switches;
  switches.no_color = read_env("NO_COLOR");
  switches.clicolor = read_env("CLICOLOR");
  switches.clicolor_force = read_env("CLICOLOR_FORCE");
  switches.stdout_is_terminal = stdout_is_terminal();
  switches.term = read_env("TERM");
  return switches;
}

std::string paint(bool colour, Style style, std::string_view text) {
  std::string out;
  out.reserve(text.size() + (colour ? style.codes.size() + 7 : 0));
  append_painted(out, colour, style, text);
  return out;
}

void append_painted(std::string& out, bool colour, Style style, std::string_view text,
                    std::size_t pad) {
  if (colour) {
    out += "\x1b[";
    out += style.codes;
    out += 'm';
  }
  out += text;
  out.append(pad, ' ');
  if (colour) {
    out += "\x1b[0m";
  }
}

void append_column(std::string& out, bool colour, Style style, std::string_view text,
                   std::size_t width) {
  const std::size_t cells = display_width(text);
  append_painted(out, colour, style, text, cells < width ? width - cells : 0);
  out += ' ';
}

}  // namespace studio
