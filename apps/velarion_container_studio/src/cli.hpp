// The command grammar: the eight subcommands, their arguments, help screens and
// usage errors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace studio {

struct UiCommand {
  std::uint16_t port = 6060;
  bool open = true;
};
struct PortsCommand {};
struct FindCommand {
  std::uint16_t port = 0;
};
struct KillCommand {
  std::uint16_t port = 0;
};
struct ContainersCommand {};
struct LogsCommand {
  std::string id_or_name;
  std::uint64_t tail = 50;
};
struct RestartCommand {
  std::string id_or_name;
};
struct McpCommand {};

using CliCommand = std::variant<UiCommand, PortsCommand, FindCommand, KillCommand,
                                ContainersCommand, LogsCommand, RestartCommand, McpCommand>;

// The parse ended the run before any subcommand: help or version (status 0,
// text for standard output) or a usage error (status 2, text for standard error).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the whole command line; args[0] names the program. No subcommand
// means `ui` with its defaults.
std::variant<CliCommand, CliExit> parse_command_line(std::span<const std::string> args);

}  // namespace studio
