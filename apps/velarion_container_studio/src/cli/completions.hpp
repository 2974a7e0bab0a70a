// Shell completion scripts, written from the grammar's table, so that they
// offer exactly the subcommands and options the parser takes:
// `velarion-container completions SHELL` prints one, and the packages carry
// them in the shells' own folders.
#pragma once

#include "cli/commands.hpp"

#include <string>

namespace studio {

// The completion script for `shell`: subcommands with their descriptions,
// each subcommand's options, the shells of `completions`, the subcommands of
// `help`, and file names for an option whose value is a FILE.
std::string completion_script(Shell shell);

}  // namespace studio
