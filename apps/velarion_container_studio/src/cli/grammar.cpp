/*
 * Turns the values given to a subcommand into the command record that the program runs. The static
 * table pairs each subcommand's argument specs with a captureless builder; small helpers write the
 * specs, and value_of and its two wrappers read the values back by argument name. A builder asks
 * for each argument under the type that its kind yields and leaves the record's own default in
 * place where an option was not given. The names and types in a builder must therefore agree with
 * the specs just above it, which no compile-time check ensures.
 */
#include "cli/grammar.hpp"

#include <fmt/format.h>

#include <iterator>
#include <stdexcept>

namespace studio {

namespace {

// The braces fill ArgSpec in the order of its fields. Several neighbours are string views, so
// swapping two of them in the struct would still compile here and in option() while mixing up
// their texts.
ArgSpec positional(std::string_view value_name, std::string_view help, ValueKind kind) {
  return ArgSpec{true, '\0', {}, value_name, help, {}, kind, {}, false};
}

// ArgSpec keeps views, not copies, so the texts passed in must outlive the table; the string
// literals used below last for the whole run.
ArgSpec option(char short_name, std::string_view long_name, std::string_view value_name,
               std::string_view help, std::string_view default_value, ValueKind kind) {
  return ArgSpec{false, short_name, long_name, value_name, help, default_value, kind, {}, false};
}

ArgSpec flag(char short_name, std::string_view long_name, std::string_view help) {
  return option(short_name, long_name, "", help, "", ValueKind::flag);
}

// Takes its spec by value and returns the changed copy, so that it can wrap another helper's call
// inside the table. The builder of such an argument must read a vector of ports, not a single
// port.
ArgSpec repeated(ArgSpec arg) {
  arg.repeated = true;
  return arg;
}

ArgSpec json_flag() { return flag('\0', "json", "Print the result as one JSON document"); }

// A spec holds one conflicting name, so wrapping it twice would keep only the outer one. The table
// states each conflict on both sides, as `free` names `http` and `http` names `free`.
ArgSpec conflicting(ArgSpec arg, std::string_view other) {
  arg.conflicts_with = other;
  return arg;
}

// The value given for the argument called `name` (an option's long name, a
// positional argument's value name), or nothing when it was not given. A
// name the subcommand lacks, or a type its kind does not give, is a fault of
// the table below, which the parser's tests meet at once.
template <typename T>
std::optional<T> value_of(const Values& values, std::string_view name) {
  // The index ties a spec to its slot, so `given` must have at least as many slots as `args`.
  for (std::size_t index = 0; index < values.args.size(); ++index) {
    const ArgSpec& arg = values.args[index];
    // The comparison is exact, case included: in `ui`, "port" finds the option by its long name,
    // while in `find`, "PORT" finds the positional by its value name.
    if ((arg.positional ? arg.value_name : arg.long_name) != name) {
      continue;
    }
    if (!values.given[index]) {
      return std::nullopt;
    }
    // get_if matches the exact alternative and never converts: a port is a std::uint16_t and a
    // count a std::uint64_t, so asking for a port as std::uint64_t ends in the throw below rather
    // than in a widened number.
    if (const T* value = std::get_if<T>(&*values.given[index])) {
      return *value;
    }
    throw std::logic_error(fmt::format("the argument '{}' is read as another kind", name));
  }
  throw std::logic_error(fmt::format("no argument is called '{}'", name));
}

// Whether the flag called `name` was given.
bool flag_of(const Values& values, std::string_view name) {
  return value_of<bool>(values, name).value_or(false);
}

// The value of the positional argument called `name`, which the parser
// never lets go missing.
template <typename T>
T positional_of(const Values& values, std::string_view name) {
  auto value = value_of<T>(values, name);
  if (!value) {
    throw std::logic_error(fmt::format("the argument '{}' was not given", name));
  }
  // `*value` is not itself a local variable, so without the move a text or a list of ports would
  // be copied on return.
  return std::move(*value);
}

}  // namespace

// The defaults shown in help are those of the command records in
// cli/commands.hpp.
const std::vector<CommandSpec>& subcommands() {
  // Built on the first call and kept until the program ends, so references to the table and
  // pointers to its entries stay valid between calls.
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
         // The "6060" in the table is only text for the help. Without --port the number comes from
         // UiCommand's own initial value, so a new default has to be set in both places; the same
         // holds for `tail` and `timeout`.
         command.port = value_of<std::uint16_t>(values, "port").value_or(command.port);
         // `--open` is accepted for its own sake: the browser is always opened.
         command.read_only = flag_of(values, "read-only");
         return command;
       }},
      {"ports",
       "List all active listening TCP/UDP ports and owning processes",
       {flag('w', "wide", "Show the owner's user and command line too"), json_flag()},
       [](const Values& values) -> CliCommand {
         // Designated initializers must follow the order in which the record declares its fields,
         // here `json` before `wide`, whatever the order in the table.
         return PortsCommand{.json = flag_of(values, "json"), .wide = flag_of(values, "wide")};
       }},
      {"find",
       "Find which process is locking a specific port",
       {positional("PORT", "Port number to inspect", ValueKind::port), json_flag()},
       [](const Values& values) -> CliCommand {
         return FindCommand{.port = positional_of<std::uint16_t>(values, "PORT"),
                            .json = flag_of(values, "json")};
       }},
      {"kill",
       "Terminate the process locking a specific port (Zombie Killer)",
       {positional("PORT", "Port number to free", ValueKind::port), json_flag()},
       [](const Values& values) -> CliCommand {
         return KillCommand{.port = positional_of<std::uint16_t>(values, "PORT"),
                            .json = flag_of(values, "json")};
       }},
      {"containers",
       "List all active Docker/Podman containers",
       {flag('w', "wide", "Show each container's CPU % and memory use too"), json_flag()},
       [](const Values& values) -> CliCommand {
         return ContainersCommand{.json = flag_of(values, "json"), .wide = flag_of(values, "wide")};
       }},
      {"logs",
       "Fetch recent logs from a container",
       {positional("ID_OR_NAME", "Container ID or name", ValueKind::text),
        option('t', "tail", "TAIL", "Number of lines to tail", "50", ValueKind::count),
        conflicting(flag('f', "follow", "Then print new lines as they are written, until Ctrl-C"),
                    "json"),
        conflicting(json_flag(), "follow")},
       [](const Values& values) -> CliCommand {
         LogsCommand command;
         command.id_or_name = positional_of<std::string>(values, "ID_OR_NAME");
         command.tail = value_of<std::uint64_t>(values, "tail").value_or(command.tail);
         command.json = flag_of(values, "json");
         command.follow = flag_of(values, "follow");
         return command;
       }},
      {"restart",
       "Restart a container gracefully",
       {positional("ID_OR_NAME", "Container ID or name", ValueKind::text), json_flag()},
       [](const Values& values) -> CliCommand {
         return RestartCommand{.id_or_name = positional_of<std::string>(values, "ID_OR_NAME"),
                               .json = flag_of(values, "json")};
       }},
      {"wait",
       "Wait until ports have a listener that is ready (with --free: until they have none)",
       {repeated(positional("PORT", "Port numbers to wait for", ValueKind::port)),
        option('t', "timeout", "SECONDS", "Seconds to wait at most", "30", ValueKind::count),
        conflicting(flag('\0', "free", "Wait until nothing listens on the ports"), "http"),
        conflicting(option('\0', "http", "PATH",
                           "Wait until a GET of PATH on each port answers a status below 500", "",
                           ValueKind::http_path),
                    "free"),
        json_flag()},
       [](const Values& values) -> CliCommand {
         WaitCommand command;
         // `wait 80 443` arrives as one value, the vector {80, 443}, in the slot of the single
         // PORT argument.
         command.ports = positional_of<std::vector<std::uint16_t>>(values, "PORT");
         command.timeout_seconds =
             value_of<std::uint64_t>(values, "timeout").value_or(command.timeout_seconds);
         command.free = flag_of(values, "free");
         // The optional is passed on whole, so the record can tell a missing --http from a given
         // path.
         command.http_path = value_of<std::string>(values, "http");
         command.json = flag_of(values, "json");
         return command;
       }},
      {"metrics",
       "Print Prometheus metrics of the ports and containers, or serve them",
       {conflicting(option('o', "output", "FILE",
                           "Write the metrics to FILE, replacing it whole, instead of printing "
                           "them",
                           "", ValueKind::file_name),
                    "listen"),
        conflicting(
            option('\0', "listen", "ADDRESS:PORT",
                   "Serve the metrics, read-only, on http://ADDRESS:PORT/metrics (:PORT for every "
                   "address)",
                   "", ValueKind::listen_address),
            "output")},
       [](const Values& values) -> CliCommand {
         // An empty string stands for "not given" in both fields. This is unambiguous because a
         // file name may not be empty and a listen address needs at least its :PORT.
         return MetricsCommand{.output = value_of<std::string>(values, "output").value_or(""),
                               .listen = value_of<std::string>(values, "listen").value_or("")};
       }},
      {"mcp",
       "Start Model Context Protocol (MCP) stdio server for Claude Desktop / Cursor IDE",
       {option('\0', "read-only", "", "List and run only the tools that change nothing", "",
               ValueKind::flag)},
       [](const Values& values) -> CliCommand {
         return McpCommand{.read_only = flag_of(values, "read-only")};
       }},
      {"completions",
       "Print the shell completion script for bash, zsh, fish or PowerShell",
       {positional("SHELL", "bash, zsh, fish or powershell", ValueKind::shell)},
       [](const Values& values) -> CliCommand {
         const std::string name = positional_of<std::string>(values, "SHELL");
         CompletionsCommand command;
         for (std::size_t index = 0; index < std::size(k_shell_names); ++index) {
           if (k_shell_names[index] == name) {
             // The position in k_shell_names becomes the enum value, so both orders must match:
             // "fish" is at index 2 and becomes the Shell with value 2. A name found nowhere would
             // leave the record's default shell.
             command.shell = static_cast<Shell>(index);
           }
         }
         return command;
       }},
  };
  return k_subcommands;
}

// The pointer leads into the static table, so the caller must not free it. `help` has no entry
// there and gives null like any unknown name.
const CommandSpec* find_subcommand(std::string_view name) {
  for (const auto& command : subcommands()) {
    if (command.name == name) {
      return &command;
    }
  }
  return nullptr;
}

}  // namespace studio
