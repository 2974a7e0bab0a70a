// Runs one parsed subcommand through the operation that owns it.
#pragma once

#include "cli/commands.hpp"
#include "cli/outcome.hpp"

namespace studio {

// Runs `command` and says how the run ends. A console report comes back as
// the text for standard output, a failure as "Error: …" for standard error
// with status 1; commands that serve (the Web HUD, `metrics --listen`, MCP)
// write while they run and leave only their last words.
Outcome dispatch_command(const CliCommand& command);

}  // namespace studio
