#include "cli/parser.hpp"

#include "cli/grammar.hpp"
#include "cli/help.hpp"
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

constexpr std::string_view k_more_information = "For more information, try '--help'.";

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
    return fmt::format("<{}>{}", arg.value_name, arg.repeated ? "..." : "");
  }
  if (arg.value_name.empty()) {
    return fmt::format("--{}", arg.long_name);
  }
  return fmt::format("--{} <{}>", arg.long_name, arg.value_name);
}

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
    case ValueKind::file_name:
      if (raw.empty()) {
        return tl::unexpected<std::string>("a file name cannot be empty");
      }
      return std::string(raw);
    case ValueKind::listen_address:
      if (parse_listen_address(raw)) {
        return std::string(raw);
      }
      return tl::unexpected<std::string>(
          "not an address and port (such as 127.0.0.1:9464, [::1]:9464, localhost:9464 or "
          ":9464)");
    case ValueKind::http_path:
      if (!raw.starts_with('/') ||
          !std::all_of(raw.begin(), raw.end(), [](char c) { return c > ' ' && c < 0x7f; })) {
        return tl::unexpected<std::string>(
            "not a path that begins with / and holds visible ASCII only (such as /health)");
      }
      return std::string(raw);
    case ValueKind::shell:
      for (const std::string_view name : k_shell_names) {
        if (raw == name) {
          return std::string(raw);
        }
      }
      return tl::unexpected<std::string>("not one of bash, zsh, fish, powershell");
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
  std::vector<std::optional<Value>> given(command.args.size());

  // Stores the value of argument `index` after checking it against its rules;
  // a repeated positional's values (ports) are gathered in order.
  const auto store = [&](std::size_t index, std::string_view raw) -> std::optional<Outcome> {
    auto value = read_value(command.args[index].kind, raw);
    if (!value) {
      return usage_error(fmt::format("invalid value '{}' for '{}': {}", shown(raw),
                                     display_name(command.args[index]), value.error()),
                         usage);
    }
    if (command.args[index].repeated) {
      if (!given[index]) {
        given[index] = std::vector<std::uint16_t>{};
      }
      std::get<std::vector<std::uint16_t>>(*given[index])
          .push_back(std::get<std::uint16_t>(*value));
      return std::nullopt;
    }
    given[index] = std::move(*value);
    return std::nullopt;
  };
  const auto first_use = [&](std::size_t index) -> std::optional<Outcome> {
    if (given[index]) {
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
        given[*index] = true;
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
          given[*index] = true;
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
    // A positional value: the first positional that has none yet takes it,
    // or a repeated one, which takes every value left.
    std::optional<std::size_t> index;
    for (std::size_t k = 0; k < command.args.size(); ++k) {
      if (command.args[k].positional && (!given[k] || command.args[k].repeated)) {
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
    if (command.args[k].positional && !given[k]) {
      missing += fmt::format("\n  {}", display_name(command.args[k]));
    }
  }
  if (!missing.empty()) {
    return usage_error("the following required arguments were not provided:" + missing, usage);
  }
  for (std::size_t k = 0; k < command.args.size(); ++k) {
    if (!given[k] || command.args[k].conflicts_with.empty()) {
      continue;
    }
    const auto other = find_option([&](const ArgSpec& candidate) {
      return candidate.long_name == command.args[k].conflicts_with;
    });
    if (other && given[*other]) {
      return usage_error(
          fmt::format("the argument '{}' cannot be used with '{}'", display_name(command.args[k]),
                      display_name(command.args[*other])),
          usage);
    }
  }
  return command.build(Values{command.args, std::move(given)});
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
  if (name == "-h" || name == "--help") {
    // The help of `help` itself, as `help help` gives it.
    return args.size() > 1 ? unexpected(args[1]) : help_exit(help_command_help(program));
  }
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

// `--version` takes nothing after it: an argument that follows is a usage
// error, so that a mistyped command line never passes for a version query.
Outcome version_exit(std::string_view program, std::span<const std::string> rest) {
  if (!rest.empty()) {
    const std::string_view arg = rest.front();
    const bool option = arg.size() > 1 && arg[0] == '-' && arg != "--";
    return usage_error(
        unexpected_argument(option && arg.starts_with("--") ? long_option_name(arg) : arg),
        root_usage(program));
  }
  return help_exit(version_text());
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
        return version_exit(program, args.subspan(i + 1));
      }
      const bool known = long_option_name(arg) == "--help" || long_option_name(arg) == "--version";
      return usage_error(unexpected_argument(known ? arg : long_option_name(arg)), usage);
    }
    if (!options_ended && arg.size() > 1 && arg[0] == '-') {
      switch (arg[1]) {
        case 'h':
          return help_exit(root_help(program, false));
        case 'V':
          if (arg.size() > 2) {
            return usage_error(unknown_short_option(arg.substr(2)), usage);
          }
          return version_exit(program, args.subspan(i + 1));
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
