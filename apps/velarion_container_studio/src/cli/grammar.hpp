// The grammar's table: each subcommand with its arguments and the function
// that builds its command record from the values given. The parser and the
// help screens both read this one table.
#pragma once

#include "cli/commands.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace studio {

// What an argument's value must look like, and what it becomes.
enum class ValueKind {
  flag,            // no value: present or not
  port,            // 0 to 65535
  count,           // 0 to the largest unsigned 64-bit number
  text,            // anything, passed on unchanged
  file_name,       // any text but the empty one, passed on unchanged
  listen_address,  // [ADDRESS]:PORT, an address or host name to listen on; kept as text
  http_path,       // a path that begins with "/", of visible ASCII only
  shell,           // one of k_shell_names; kept as text
};

// The shells `completions` takes, by their names on the command line, in the
// order of `Shell`.
inline constexpr std::string_view k_shell_names[] = {"bash", "zsh", "fish", "powershell"};

// One option or positional argument of a subcommand. An option is named by
// its long name, a positional argument by its value name.
struct ArgSpec {
  bool positional = false;
  char short_name = '\0';  // '\0' when the option has no short form
  std::string_view long_name;
  std::string_view value_name;  // empty for a flag
  std::string_view help;
  std::string_view default_value;  // shown in help; empty when there is none
  ValueKind kind = ValueKind::text;
  std::string_view conflicts_with;  // the long name of an option not to be given with this one
  bool repeated = false;  // a positional that takes every value left (ports only): "<PORT>..."
};

// A value that passed its rules: a flag's presence, a port, a count, a text,
// or the ports of a repeated positional.
using Value =
    std::variant<bool, std::uint16_t, std::uint64_t, std::string, std::vector<std::uint16_t>>;

// The values given to one subcommand: one slot per argument of `args`, in
// the same order, empty where the argument was not given. Builders read them
// by name, never by position.
struct Values {
  std::span<const ArgSpec> args;
  std::vector<std::optional<Value>> given;
};

struct CommandSpec {
  std::string_view name;
  std::string_view description;
  std::vector<ArgSpec> args;
  CliCommand (*build)(const Values&);
};

// The subcommands in the order of the root help screen.
const std::vector<CommandSpec>& subcommands();

// The subcommand called `name`, or null.
const CommandSpec* find_subcommand(std::string_view name);

}  // namespace studio
