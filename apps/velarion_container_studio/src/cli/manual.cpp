/*
 * Writes the program's manual page as roff source from the same table and usage lines as the help
 * screens. manual_page sets the fixed header, walks the subcommands through command_section, then
 * adds `help`, the exit statuses and the environment. Plain text is escaped by roff() exactly once
 * on its way in, while tags reach item() with their markup already made.
 */
#include "cli/manual.hpp"

#include "cli/grammar.hpp"
#include "cli/help.hpp"

#include <fmt/format.h>

namespace studio {

namespace {

// Text for roff: backslashes and dashes escaped, and a line that would start
// with a control character guarded.
std::string roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (const char c : text) {
    // At the start of a line roff takes a dot or an apostrophe for a request; the zero-width \& in
    // front makes it ordinary text.
    if (line_start && (c == '.' || c == '\'')) {
      out += "\\&";
    }
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // An escaped dash prints as a minus sign, not a typographic hyphen, so "--free" becomes
      // "\-\-free" and can be copied from the page as an option.
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

// Expects unescaped text. The result must not pass through roff() again, which would turn the \f
// of the font change into visible characters.
std::string bold(std::string_view text) { return fmt::format("\\fB{}\\fR", roff(text)); }
std::string italic(std::string_view text) { return fmt::format("\\fI{}\\fR", roff(text)); }

// One tagged paragraph: the tag line, then the text (which may be empty).
std::string item(std::string_view tag, std::string_view text) {
  // The tag is inserted as it stands and must be ready-made roff; the text is escaped here and
  // must be plain.
  std::string out = fmt::format(".TP\n{}\n", tag);
  if (!text.empty()) {
    out += roff(text) + "\n";
  }
  return out;
}

// Unlike the help screen, this leaves no gap for a missing short name, since each tag stands on
// its own line.
std::string option_tag(const ArgSpec& arg) {
  std::string tag;
  if (arg.short_name != '\0') {
    tag = fmt::format("{}, ", bold(fmt::format("-{}", arg.short_name)));
  }
  tag += bold(fmt::format("--{}", arg.long_name));
  if (!arg.value_name.empty()) {
    tag += fmt::format(" {}", italic(arg.value_name));
  }
  return tag;
}

// An option's help as the help screen writes it: its text, then its default.
std::string option_text(const ArgSpec& arg) {
  std::string text(arg.help);
  if (!arg.default_value.empty()) {
    text += fmt::format("{}[default: {}]", text.empty() ? "" : " ", arg.default_value);
  }
  return text;
}

std::string command_section(const CommandSpec& command) {
  const std::string usage = command_usage(k_command_name, command);
  // Cuts off the leading "Usage: ", so that `ports` gets the heading "velarion-container ports
  // [OPTIONS]".
  const std::string synopsis = usage.substr(usage.find(k_command_name));
  std::string out = fmt::format(".SS \"{}\"\n{}\n", roff(synopsis), roff(command.description));
  // Two passes put the positional arguments before the options, even if the table were to mix
  // them.
  for (const ArgSpec& arg : command.args) {
    if (arg.positional) {
      out += item(italic(arg.value_name), arg.help);
    }
  }
  for (const ArgSpec& arg : command.args) {
    if (!arg.positional) {
      out += item(option_tag(arg), option_text(arg));
    }
  }
  out += item(fmt::format("{}, {}", bold("-h"), bold("--help")), "Print help");
  return out;
}

}  // namespace

std::string manual_page(std::string_view date) {
  // The numbered fields let one argument serve several places, as {5} and {6} do in the synopsis.
  // Requests such as .SH count only at the start of a line, so each piece added to `out` must end
  // with a line feed. The date goes into the quoted .TH argument unescaped.
  std::string out = fmt::format(
      ".\\\" The manual of {0}, written by the build from the program's own\n"
      ".\\\" grammar and help texts.\n"
      ".TH VELARION\\-CONTAINER 1 \"{1}\" \"{0} {2}\" \"User Commands\"\n"
      ".SH NAME\n"
      "{3} \\- {4}\n"
      ".SH SYNOPSIS\n"
      "{5} [{6}]\n"
      ".br\n"
      "{5} {6} [{7}]\n"
      ".SH DESCRIPTION\n"
      "{8}\n"
      ".PP\n"
      "Each run does one command; without a command it runs {9} with its defaults.\n"
      ".SH OPTIONS\n",
      k_command_name, date, version_number(), roff(k_command_name), roff(root_description(false)),
      bold(k_command_name), italic("COMMAND"), italic("OPTIONS"), roff(root_description(true)),
      bold("ui"));
  out += item(fmt::format("{}, {}", bold("-h"), bold("--help")),
              "Print help (see a summary with '-h')");
  out += item(fmt::format("{}, {}", bold("-V"), bold("--version")), "Print version");
  out += ".SH COMMANDS\n";
  for (const CommandSpec& command : subcommands()) {
    out += command_section(command);
  }
  const std::string help_usage = help_command_usage(k_command_name);
  // `help` is missing from subcommands(), so its section is written by hand after the loop, with
  // the same cut of "Usage: ".
  out += fmt::format(".SS \"{}\"\n{}\n", roff(help_usage.substr(help_usage.find(k_command_name))),
                     roff(help_command_description()));
  out += item(italic("COMMAND"), "The subcommand whose help to print");
  out +=
      ".SH \"EXIT STATUS\"\n" + item(bold("0"), "Success, help and version included.") +
      item(bold("1"), "The command failed: \"Error: \" and the reason on standard error.") +
      item(bold("2"), "The command line does not fit the grammar: the reason on standard error.") +
      ".SH ENVIRONMENT\n" +
      item(bold("NO_COLOR"), "When set, the reports are written without colour.") +
      item(bold("CLICOLOR"),
           "When \"0\", no colour; otherwise colour when standard output is a terminal.") +
      item(bold("CLICOLOR_FORCE"),
           "When set to anything but \"0\", colour even when standard output is no terminal; it "
           "wins over NO_COLOR.") +
      ".SH \"SEE ALSO\"\n" +
      roff(fmt::format("{} help COMMAND, and the README in /usr/share/doc/{}.", k_command_name,
                       k_command_name)) +
      "\n";
  return out;
}

}  // namespace studio
