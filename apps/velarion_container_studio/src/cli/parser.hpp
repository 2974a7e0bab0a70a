// Reading the command line by the grammar's table: a command record, or the
// run's end (help, version, a usage error).
#pragma once

#include "cli/commands.hpp"
#include "cli/outcome.hpp"

#include <span>
#include <string>
#include <variant>

namespace studio {

// Parses the whole command line; args[0] names the program, and its file name
// is used in usage lines. No subcommand means `ui` with its defaults. Help and
// version (status 0, text for standard output) and usage errors (status 2,
// text for standard error) end the run: they come back as its Outcome.
std::variant<CliCommand, Outcome> parse_command_line(std::span<const std::string> args);

}  // namespace studio
