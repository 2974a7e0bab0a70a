/*
 * Builds help screens and usage lines as strings, leaving the printing to the caller. Screens for
 * subcommands come from their CommandSpec: its arguments are sorted into rows, and two_columns
 * aligns them. The options -h and -V and the `help` subcommand are not in the table, so their rows
 * are added by hand here.
 */
#include "cli/help.hpp"

#include "host_inspect/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace studio {

namespace {

using host_inspect::pad_right;

constexpr std::string_view k_version = VELARION_VERSION;  // the project version in CMake
constexpr std::string_view k_short_about =
    "Velarion Container & Process Studio - Zero-Electron Docker Desktop Killer";
constexpr std::string_view k_long_about =
    "Sub-millisecond Port Sniffer, 1-Click Zombie Process Killer, Container Introspector & Model "
    "Context Protocol (MCP) Server";
constexpr std::string_view k_help_command_about =
    "Print this message or the help of the given subcommand(s)";

struct Row {
  std::string left;
  std::string right;
};

// Rows as two aligned columns, each line indented by two spaces.
std::string two_columns(const std::vector<Row>& rows) {
  // The widest left cell sets where the right column starts. For `ui` that is "-p, --port <PORT>"
  // with 17 characters, so "    --read-only" with 15 gets two more spaces before the two-space
  // gap.
  std::size_t width = 0;
  for (const auto& row : rows) {
    width = std::max(width, host_inspect::count_chars(row.left));
  }
  std::string out;
  for (const auto& row : rows) {
    // A row without a text, such as the one for `ui --open`, is written unpadded so that its line
    // has no trailing spaces.
    if (row.right.empty()) {
      out += fmt::format("  {}\n", row.left);
    } else {
      out += fmt::format("  {}  {}\n", pad_right(row.left, width), row.right);
    }
  }
  return out;
}

std::string option_left(char short_name, std::string_view long_name, std::string_view value_name) {
  // Four spaces take the place of "-p, ", which keeps the long names aligned under each other.
  std::string left = short_name != '\0' ? fmt::format("-{}, ", short_name) : "    ";
  left += fmt::format("--{}", long_name);
  if (!value_name.empty()) {
    left += fmt::format(" <{}>", value_name);
  }
  return left;
}

std::string option_right(const ArgSpec& arg) {
  std::string right(arg.help);
  // The default follows the help text after one space or stands alone: --tail gives "Number of
  // lines to tail [default: 50]", --port just "[default: 6060]".
  if (!arg.default_value.empty()) {
    if (!right.empty()) {
      right += ' ';
    }
    right += fmt::format("[default: {}]", arg.default_value);
  }
  return right;
}

// Looks at the table only, so `completions`, whose sole option is the added --help, gets a usage
// line without [OPTIONS].
bool has_options(const CommandSpec& command) {
  return std::any_of(command.args.begin(), command.args.end(),
                     [](const ArgSpec& arg) { return !arg.positional; });
}

}  // namespace

std::string version_text() { return fmt::format("{} {}\n", k_command_name, k_version); }

std::string_view version_number() { return k_version; }

std::string_view root_description(bool long_form) {
  return long_form ? k_long_about : k_short_about;
}

std::string_view help_command_description() { return k_help_command_about; }

std::string root_usage(std::string_view program) {
  return fmt::format("Usage: {} [COMMAND]", program);
}

std::string help_command_usage(std::string_view program) {
  return fmt::format("Usage: {} help [COMMAND]", program);
}

// For `wait` this gives "Usage: velarion-container wait [OPTIONS] <PORT>..." when the program has
// its default name. There is no line feed at the end; callers add their own.
std::string command_usage(std::string_view program, const CommandSpec& command) {
  std::string usage = fmt::format("Usage: {} {}", program, command.name);
  if (has_options(command)) {
    usage += " [OPTIONS]";
  }
  for (const auto& arg : command.args) {
    if (arg.positional) {
      usage += fmt::format(" <{}>{}", arg.value_name, arg.repeated ? "..." : "");
    }
  }
  return usage;
}

std::string command_help(std::string_view program, const CommandSpec& command) {
  std::string out = fmt::format("{}\n\n{}\n", command.description, command_usage(program, command));
  std::vector<Row> arguments;
  std::vector<Row> options;
  for (const auto& arg : command.args) {
    if (arg.positional) {
      arguments.push_back({fmt::format("<{}>{}", arg.value_name, arg.repeated ? "..." : ""),
                           std::string(arg.help)});
    } else {
      options.push_back(
          {option_left(arg.short_name, arg.long_name, arg.value_name), option_right(arg)});
    }
  }
  // This row means that the Options section always has content, whereas Arguments is left out for
  // a subcommand without positionals, such as `ports`.
  options.push_back({option_left('h', "help", ""), "Print help"});
  if (!arguments.empty()) {
    out += "\nArguments:\n" + two_columns(arguments);
  }
  out += "\nOptions:\n" + two_columns(options);
  return out;
}

std::string root_help(std::string_view program, bool long_form) {
  std::vector<Row> commands;
  for (const auto& command : subcommands()) {
    commands.push_back({std::string(command.name), std::string(command.description)});
  }
  // Added after the loop, so `help` is listed last, behind the table's own subcommands.
  commands.push_back({"help", std::string(k_help_command_about)});
  // two_columns already ends its last row with a line feed, so the one that follows the commands
  // makes the blank line before "Options:".
  std::string out =
      fmt::format("{}\n\n{}\n\nCommands:\n{}\nOptions:\n", long_form ? k_long_about : k_short_about,
                  root_usage(program), two_columns(commands));
  if (long_form) {
    // The long form puts each help text on its own line, as the long help of
    // common command-line tools does.
    out +=
        "  -h, --help\n"
        "          Print help (see a summary with '-h')\n"
        "\n"
        "  -V, --version\n"
        "          Print version\n";
  } else {
    out += two_columns({{option_left('h', "help", ""), "Print help (see more with '--help')"},
                        {option_left('V', "version", ""), "Print version"}});
  }
  return out;
}

// `help` has no CommandSpec to pass to command_help, so its screen is put together here.
std::string help_command_help(std::string_view program) {
  return fmt::format("{}\n\n{}\n\nArguments:\n{}", k_help_command_about,
                     help_command_usage(program),
                     two_columns({{"[COMMAND]", "The subcommand whose help to print"}}));
}

}  // namespace studio
