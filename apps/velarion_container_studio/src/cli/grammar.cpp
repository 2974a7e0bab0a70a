#include "cli/grammar.hpp"

#include "host_inspect/text.hpp"
#include "http/listen_address.hpp"

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace studio {

namespace {

using host_inspect::pad_right;

constexpr std::string_view k_command_name = "velarion-container";
constexpr std::string_view k_version = VELARION_VERSION;  // the project version in CMake
constexpr std::string_view k_short_about =
    "Velarion Container & Process Studio - Zero-Electron Docker Desktop Killer";
constexpr std::string_view k_long_about =
    "Sub-millisecond Port Sniffer, 1-Click Zombie Process Killer, Container Introspector & Model "
    "Context Protocol (MCP) Server";
constexpr std::string_view k_help_command_about =
    "Print this message or the help of the given subcommand(s)";
constexpr std::string_view k_more_information = "For more information, try '--help'.";

std::string version_text() { return fmt::format("{} {}\n", k_command_name, k_version); }

// What an argument's value must look like, and what it becomes.
enum class ValueKind {
  flag,            // no value: present or not
  port,            // 0 to 65535
  count,           // 0 to the largest unsigned 64-bit number
  text,            // anything, passed on unchanged
  listen_address,  // ADDRESS:PORT, an IP address to listen on; kept as text
};

// One option or positional argument of a subcommand.
struct ArgSpec {
  bool positional = false;
  char short_name = '\0';  // '\0' when the option has no short form
  std::string_view long_name;
  std::string_view value_name;  // empty for a flag
  std::string_view help;
  std::string_view default_value;  // shown in help; empty when there is none
  ValueKind kind = ValueKind::text;
  std::string_view conflicts_with;  // the long name of an option not to be given with this one
};

// A value that passed its rules: a flag's presence, a port, a count or a text.
using Value = std::variant<bool, std::uint16_t, std::uint64_t, std::string>;

// The values of a subcommand's arguments, by their position in its ArgSpec list.
using Values = std::vector<std::optional<Value>>;

struct CommandSpec {
  std::string_view name;
  std::string_view description;
  std::vector<ArgSpec> args;
  CliCommand (*build)(const Values&);
};

ArgSpec positional(std::string_view value_name, std::string_view help, ValueKind kind) {
  return ArgSpec{true, '\0', {}, value_name, help, {}, kind, {}};
}

ArgSpec option(char short_name, std::string_view long_name, std::string_view value_name,
               std::string_view help, std::string_view default_value, ValueKind kind) {
  return ArgSpec{false, short_name, long_name, value_name, help, default_value, kind, {}};
}

ArgSpec flag(char short_name, std::string_view long_name, std::string_view help) {
  return option(short_name, long_name, "", help, "", ValueKind::flag);
}

ArgSpec json_flag() { return flag('\0', "json", "Print the result as one JSON document"); }

ArgSpec conflicting(ArgSpec arg, std::string_view other) {
  arg.conflicts_with = other;
  return arg;
}

template <typename T>
std::optional<T> value_at(const Values& values, std::size_t index) {
  if (!values[index]) {
    return std::nullopt;
  }
  return std::get<T>(*values[index]);
}

// The subcommands in declaration order, which is also the order of the
// CliCommand alternatives and of the root help screen. The defaults shown in
// help are those of the command records in cli.hpp.
const std::vector<CommandSpec>& subcommands() {
  static const std::vector<CommandSpec> k_subcommands = {
      {"ui",
       "Launch the lightweight Zero-Electron Web HUD on localhost (default: port 6060)",
       {option('p', "port", "PORT", "", "6060", ValueKind::port),
        option('\0', "open", "", "", "", ValueKind::flag),
        option('\0', "read-only", "",
               "Serve the page and the listings only: no kill, restart or update", "",
               ValueKind::flag)},
       [](const Values& values) -> CliCommand {
         UiCommand command;
         command.port = value_at<std::uint16_t>(values, 0).value_or(command.port);
         // `--open` is accepted for its own sake: the browser is always opened.
         command.read_only = value_at<bool>(values, 2).value_or(false);
         return command;
       }},
      {"ports",
       "List all active listening TCP/UDP ports and owning processes",
       {flag('w', "wide", "Show the owner's user and command line too"), json_flag()},
       [](const Values& values) -> CliCommand {
         return PortsCommand{value_at<bool>(values, 1).value_or(false),
                             value_at<bool>(values, 0).value_or(false)};
       }},
      {"find",
       "Find which process is locking a specific port",
       {positional("PORT", "Port number to inspect", ValueKind::port), json_flag()},
       [](const Values& values) -> CliCommand {
         return FindCommand{*value_at<std::uint16_t>(values, 0),
                            value_at<bool>(values, 1).value_or(false)};
       }},
      {"kill",
       "Terminate the process locking a specific port (Zombie Killer)",
       {positional("PORT", "Port number to free", ValueKind::port), json_flag()},
       [](const Values& values) -> CliCommand {
         return KillCommand{*value_at<std::uint16_t>(values, 0),
                            value_at<bool>(values, 1).value_or(false)};
       }},
      {"containers",
       "List all active Docker/Podman containers",
       {json_flag()},
       [](const Values& values) -> CliCommand {
         return ContainersCommand{value_at<bool>(values, 0).value_or(false)};
       }},
      {"logs",
       "Fetch recent logs from a container",
       {positional("ID_OR_NAME", "Container ID or name", ValueKind::text),
        option('t', "tail", "TAIL", "Number of lines to tail", "50", ValueKind::count),
        json_flag()},
       [](const Values& values) -> CliCommand {
         LogsCommand command;
         command.id_or_name = *value_at<std::string>(values, 0);
         command.tail = value_at<std::uint64_t>(values, 1).value_or(command.tail);
         command.json = value_at<bool>(values, 2).value_or(false);
         return command;
       }},
      {"restart",
       "Restart a container gracefully",
       {positional("ID_OR_NAME", "Container ID or name", ValueKind::text), json_flag()},
       [](const Values& values) -> CliCommand {
         return RestartCommand{*value_at<std::string>(values, 0),
                               value_at<bool>(values, 1).value_or(false)};
       }},
      {"wait",
       "Wait until a port has a listener (with --free: until it has none)",
       {positional("PORT", "Port number to wait for", ValueKind::port),
        option('t', "timeout", "SECONDS", "Seconds to wait at most", "30", ValueKind::count),
        flag('\0', "free", "Wait until nothing listens on the port"), json_flag()},
       [](const Values& values) -> CliCommand {
         WaitCommand command;
         command.port = *value_at<std::uint16_t>(values, 0);
         command.timeout_seconds =
             value_at<std::uint64_t>(values, 1).value_or(command.timeout_seconds);
         command.free = value_at<bool>(values, 2).value_or(false);
         command.json = value_at<bool>(values, 3).value_or(false);
         return command;
       }},
      {"metrics",
       "Print Prometheus metrics of the ports and containers, or serve them",
       {conflicting(option('o', "output", "FILE",
                           "Write the metrics to FILE, replacing it whole, instead of printing "
                           "them",
                           "", ValueKind::text),
                    "listen"),
        conflicting(option('\0', "listen", "ADDRESS:PORT",
                           "Serve the metrics, read-only, on http://ADDRESS:PORT/metrics", "",
                           ValueKind::listen_address),
                    "output")},
       [](const Values& values) -> CliCommand {
         return MetricsCommand{value_at<std::string>(values, 0).value_or(""),
                               value_at<std::string>(values, 1).value_or("")};
       }},
      {"mcp",
       "Start Model Context Protocol (MCP) stdio server for Claude Desktop / Cursor IDE",
       {option('\0', "read-only", "", "List and run only the tools that change nothing", "",
               ValueKind::flag)},
       [](const Values& values) -> CliCommand {
         return McpCommand{value_at<bool>(values, 0).value_or(false)};
       }},
  };
  return k_subcommands;
}

const CommandSpec* find_subcommand(std::string_view name) {
  for (const auto& command : subcommands()) {
    if (command.name == name) {
      return &command;
    }
  }
  return nullptr;
}

// Valid UTF-8 is exactly the text that lossy decoding leaves unchanged: the
// first invalid sequence would become U+FFFD, which it cannot already be.
bool is_valid_utf8(std::string_view text) { return host_inspect::decode_utf8_lossy(text) == text; }

// An argument as it may be shown in a message: invalid bytes become U+FFFD.
std::string shown(std::string_view text) { return host_inspect::decode_utf8_lossy(text); }

bool starts_with_dash_digit(std::string_view arg) {
  return arg.size() >= 2 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}

// How an argument is named in messages: "<PORT>", "--tail <TAIL>", "--open".
std::string display_name(const ArgSpec& arg) {
  if (arg.positional) {
    return fmt::format("<{}>", arg.value_name);
  }
  if (arg.value_name.empty()) {
    return fmt::format("--{}", arg.long_name);
  }
  return fmt::format("--{} <{}>", arg.long_name, arg.value_name);
}

// ---- Help screens --------------------------------------------------------

struct Row {
  std::string left;
  std::string right;
};

// Rows as two aligned columns, each line indented by two spaces.
std::string two_columns(const std::vector<Row>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) {
    width = std::max(width, host_inspect::count_chars(row.left));
  }
  std::string out;
  for (const auto& row : rows) {
    if (row.right.empty()) {
      out += fmt::format("  {}\n", row.left);
    } else {
      out += fmt::format("  {}  {}\n", pad_right(row.left, width), row.right);
    }
  }
  return out;
}

std::string option_left(char short_name, std::string_view long_name, std::string_view value_name) {
  std::string left = short_name != '\0' ? fmt::format("-{}, ", short_name) : "    ";
  left += fmt::format("--{}", long_name);
  if (!value_name.empty()) {
    left += fmt::format(" <{}>", value_name);
  }
  return left;
}

std::string option_right(const ArgSpec& arg) {
  std::string right(arg.help);
  if (!arg.default_value.empty()) {
    if (!right.empty()) {
      right += ' ';
    }
    right += fmt::format("[default: {}]", arg.default_value);
  }
  return right;
}

bool has_options(const CommandSpec& command) {
  return std::any_of(command.args.begin(), command.args.end(),
                     [](const ArgSpec& arg) { return !arg.positional; });
}

std::string root_usage(std::string_view program) {
  return fmt::format("Usage: {} [COMMAND]", program);
}

std::string help_command_usage(std::string_view program) {
  return fmt::format("Usage: {} help [COMMAND]", program);
}

std::string command_usage(std::string_view program, const CommandSpec& command) {
  std::string usage = fmt::format("Usage: {} {}", program, command.name);
  if (has_options(command)) {
    usage += " [OPTIONS]";
  }
  for (const auto& arg : command.args) {
    if (arg.positional) {
      usage += fmt::format(" <{}>", arg.value_name);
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
      arguments.push_back({fmt::format("<{}>", arg.value_name), std::string(arg.help)});
    } else {
      options.push_back(
          {option_left(arg.short_name, arg.long_name, arg.value_name), option_right(arg)});
    }
  }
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
  commands.push_back({"help", std::string(k_help_command_about)});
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

std::string help_command_help(std::string_view program) {
  return fmt::format("{}\n\n{}\n\nArguments:\n{}", k_help_command_about,
                     help_command_usage(program),
                     two_columns({{"[COMMAND]", "The subcommand whose help to print"}}));
}

// ---- Parsing -------------------------------------------------------------

Outcome help_exit(std::string text) { return Outcome{0, std::move(text), ""}; }

Outcome usage_error(std::string_view reason, std::string_view usage) {
  return Outcome{k_status_usage, "",
                 fmt::format("error: {}\n\n{}\n\n{}\n", reason, usage, k_more_information)};
}

std::string unexpected_argument(std::string_view arg) {
  return fmt::format("unexpected argument '{}' found", shown(arg));
}

// An unknown short option is named by its dash and its one character, from
// `rest`, the argument from that character on.
std::string unknown_short_option(std::string_view rest) {
  return unexpected_argument(
      fmt::format("-{}", rest.substr(0, host_inspect::first_char_length(rest))));
}

// An unknown long option is named without the value after '='.
std::string_view long_option_name(std::string_view arg) { return arg.substr(0, arg.find('=')); }

tl::expected<Value, std::string> read_value(ValueKind kind, std::string_view raw) {
  if (!is_valid_utf8(raw)) {
    return tl::unexpected<std::string>("not valid UTF-8");
  }
  switch (kind) {
    case ValueKind::port:
      if (const auto port = host_inspect::parse_unsigned<std::uint16_t>(raw)) {
        return *port;
      }
      return tl::unexpected<std::string>("not a port number (0 to 65535)");
    case ValueKind::count:
      if (const auto count = host_inspect::parse_unsigned<std::uint64_t>(raw)) {
        return *count;
      }
      return tl::unexpected<std::string>("not a count (0 to 18446744073709551615)");
    case ValueKind::text:
      return std::string(raw);
    case ValueKind::listen_address:
      if (parse_listen_address(raw)) {
        return std::string(raw);
      }
      return tl::unexpected<std::string>(
          "not an IP address and port (such as 127.0.0.1:9464 or [::1]:9464)");
    case ValueKind::flag:
      break;
  }
  return true;
}

// Parses the arguments after a subcommand's name, left to right: the first
// help flag or error that is reached ends the parse.
std::variant<CliCommand, Outcome> parse_subcommand(std::string_view program,
                                                   const CommandSpec& command,
                                                   std::span<const std::string> args) {
  const std::string usage = command_usage(program, command);
  Values values(command.args.size());

  // Stores the value of argument `index` after checking it against its rules.
  const auto store = [&](std::size_t index, std::string_view raw) -> std::optional<Outcome> {
    auto value = read_value(command.args[index].kind, raw);
    if (!value) {
      return usage_error(fmt::format("invalid value '{}' for '{}': {}", shown(raw),
                                     display_name(command.args[index]), value.error()),
                         usage);
    }
    values[index] = std::move(*value);
    return std::nullopt;
  };
  const auto first_use = [&](std::size_t index) -> std::optional<Outcome> {
    if (values[index]) {
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times",
                                     display_name(command.args[index])),
                         usage);
    }
    return std::nullopt;
  };
  // Takes the value of option `index`: `attached` when given in the same
  // argument, otherwise the next argument, whatever it looks like.
  std::size_t i = 0;
  const auto take_value = [&](std::size_t index,
                              std::optional<std::string_view> attached) -> std::optional<Outcome> {
    if (attached) {
      return store(index, *attached);
    }
    if (i + 1 >= args.size()) {
      return usage_error(fmt::format("a value is required for '{}' but none was supplied",
                                     display_name(command.args[index])),
                         usage);
    }
    ++i;
    return store(index, args[i]);
  };
  const auto find_option = [&](auto matches) -> std::optional<std::size_t> {
    for (std::size_t index = 0; index < command.args.size(); ++index) {
      if (!command.args[index].positional && matches(command.args[index])) {
        return index;
      }
    }
    return std::nullopt;
  };

  bool options_ended = false;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && arg.starts_with("--")) {
      const std::string_view name = long_option_name(arg).substr(2);
      const bool has_value = name.size() + 2 < arg.size();
      if (name == "help") {
        if (has_value) {
          return usage_error(unexpected_argument(arg), usage);
        }
        return help_exit(command_help(program, command));
      }
      const auto index =
          find_option([&](const ArgSpec& candidate) { return candidate.long_name == name; });
      if (!index) {
        return usage_error(unexpected_argument(long_option_name(arg)), usage);
      }
      if (auto error = first_use(*index)) {
        return *error;
      }
      if (command.args[*index].kind == ValueKind::flag) {
        if (has_value) {
          return usage_error(unexpected_argument(arg), usage);
        }
        values[*index] = true;
        continue;
      }
      std::optional<std::string_view> attached;
      if (has_value) {
        attached = arg.substr(name.size() + 3);
      }
      if (auto error = take_value(*index, attached)) {
        return *error;
      }
      continue;
    }
    if (!options_ended && arg.size() > 1 && arg[0] == '-' && !starts_with_dash_digit(arg)) {
      // A cluster of short options; one that takes a value takes the rest of
      // the argument (after an optional '=') or the next argument.
      for (std::size_t j = 1; j < arg.size(); ++j) {
        const char letter = arg[j];
        if (letter == 'h') {
          return help_exit(command_help(program, command));
        }
        const auto index =
            find_option([&](const ArgSpec& candidate) { return candidate.short_name == letter; });
        if (!index) {
          const std::string_view rest = arg.substr(j);
          return usage_error(unknown_short_option(rest), usage);
        }
        if (auto error = first_use(*index)) {
          return *error;
        }
        if (command.args[*index].kind == ValueKind::flag) {
          values[*index] = true;
          continue;
        }
        std::string_view rest = arg.substr(j + 1);
        if (rest.starts_with('=')) {
          rest.remove_prefix(1);
        }
        std::optional<std::string_view> attached;
        if (j + 1 < arg.size()) {
          attached = rest;
        }
        if (auto error = take_value(*index, attached)) {
          return *error;
        }
        break;
      }
      continue;
    }
    // A positional value: the first positional that has none yet takes it.
    std::optional<std::size_t> index;
    for (std::size_t k = 0; k < command.args.size(); ++k) {
      if (command.args[k].positional && !values[k]) {
        index = k;
        break;
      }
    }
    if (!index) {
      return usage_error(unexpected_argument(arg), usage);
    }
    if (auto error = store(*index, arg)) {
      return *error;
    }
  }

  std::string missing;
  for (std::size_t k = 0; k < command.args.size(); ++k) {
    if (command.args[k].positional && !values[k]) {
      missing += fmt::format("\n  {}", display_name(command.args[k]));
    }
  }
  if (!missing.empty()) {
    return usage_error("the following required arguments were not provided:" + missing, usage);
  }
  for (std::size_t k = 0; k < command.args.size(); ++k) {
    if (!values[k] || command.args[k].conflicts_with.empty()) {
      continue;
    }
    const auto other = find_option([&](const ArgSpec& candidate) {
      return candidate.long_name == command.args[k].conflicts_with;
    });
    if (other && values[*other]) {
      return usage_error(
          fmt::format("the argument '{}' cannot be used with '{}'", display_name(command.args[k]),
                      display_name(command.args[*other])),
          usage);
    }
  }
  return command.build(values);
}

// `help [COMMAND]`: the root's long help, or the help of one subcommand.
Outcome parse_help_command(std::string_view program, std::span<const std::string> args) {
  if (args.empty()) {
    return help_exit(root_help(program, true));
  }
  const auto unexpected = [&](std::string_view arg) {
    const bool option = arg.size() > 1 && arg[0] == '-';
    return usage_error(unexpected_argument(option ? long_option_name(arg) : arg),
                       help_command_usage(program));
  };
  const std::string_view name = args[0];
  if (name.size() > 1 && name[0] == '-') {
    return unexpected(name);
  }
  const CommandSpec* command = find_subcommand(name);
  if (command == nullptr && name != "help") {
    return usage_error(fmt::format("unrecognized subcommand '{}'", shown(name)),
                       root_usage(program));
  }
  if (args.size() > 1) {
    return unexpected(args[1]);
  }
  return help_exit(command != nullptr ? command_help(program, *command)
                                      : help_command_help(program));
}

// The file name of the program as invoked, without its directories.
std::string program_name(std::span<const std::string> args) {
  if (args.empty()) {
    return std::string(k_command_name);
  }
  const std::string_view path = args[0];
  const auto slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.empty() ? std::string(k_command_name) : shown(name);
}

}  // namespace

std::variant<CliCommand, Outcome> parse_command_line(std::span<const std::string> args) {
  const std::string program = program_name(args);
  const std::string usage = root_usage(program);
  bool options_ended = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && arg.starts_with("--")) {
      if (arg == "--help") {
        return help_exit(root_help(program, true));
      }
      if (arg == "--version") {
        return help_exit(version_text());
      }
      const bool known = long_option_name(arg) == "--help" || long_option_name(arg) == "--version";
      return usage_error(unexpected_argument(known ? arg : long_option_name(arg)), usage);
    }
    if (!options_ended && arg.size() > 1 && arg[0] == '-') {
      switch (arg[1]) {
        case 'h':
          return help_exit(root_help(program, false));
        case 'V':
          return help_exit(version_text());
        default: {
          const std::string_view rest = arg.substr(1);
          return usage_error(unknown_short_option(rest), usage);
        }
      }
    }
    if (options_ended) {
      // The root takes no values of its own, and after "--" nothing names a subcommand.
      return usage_error(unexpected_argument(arg), usage);
    }
    if (arg == "help") {
      return parse_help_command(program, args.subspan(i + 1));
    }
    if (const CommandSpec* command = find_subcommand(arg)) {
      return parse_subcommand(program, *command, args.subspan(i + 1));
    }
    return usage_error(fmt::format("unrecognized subcommand '{}'", shown(arg)), usage);
  }
  return CliCommand{UiCommand{}};
}

}  // namespace studio
