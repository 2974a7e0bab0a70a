// Runs one parsed subcommand through the operation that owns it.
#pragma once

#include "cli.hpp"
#include "outcome.hpp"

#include <string_view>

namespace studio {

// Runs `command` and says how the run ends. A console report comes back as
// the text for standard output, a failure as "Error: …" for standard error
// with status 1; commands that serve (the Web HUD, MCP) write while they run
// and leave only their last words.
Outcome dispatch_command(const CliCommand& command);

// Writes all of `text` to standard output or standard error, flushed.
// False when the stream refused it.
bool write_stdout(std::string_view text);
bool write_stderr(std::string_view text);

}  // namespace studio
