// Runs one parsed subcommand through the operation that owns it.
#pragma once

#include "cli.hpp"
#include "host_inspect/error.hpp"

#include <asio/io_context.hpp>

#include <string_view>

namespace studio {

// Runs `command`; a failure carries the message that the run reports after
// "Error: ". Console reports are written to standard output only on success.
[[nodiscard]] host_inspect::Result<void> dispatch_command(const CliCommand& command,
                                                          asio::io_context& io);

// Writes all of `text` to standard output or standard error, flushed.
// False when the stream refused it.
bool write_stdout(std::string_view text);
bool write_stderr(std::string_view text);

}  // namespace studio
