// The command grammar: the eight subcommands, their arguments, help screens and
// usage errors.
#pragma once

#include "outcome.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace studio {

// `ui`: serve the Web HUD on `port` and open the browser (always asked for).
struct UiCommand {
  std::uint16_t port = 6060;
  bool open = true;
  bool operator==(const UiCommand&) const = default;
};
// `ports`: list the listening TCP ports and their owners.
struct PortsCommand {
  bool operator==(const PortsCommand&) const = default;
};
// `find PORT`: show which process holds `port`.
struct FindCommand {
  std::uint16_t port = 0;
  bool operator==(const FindCommand&) const = default;
};
// `kill PORT`: terminate the process that holds `port`.
struct KillCommand {
  std::uint16_t port = 0;
  bool operator==(const KillCommand&) const = default;
};
// `containers`: list the running containers.
struct ContainersCommand {
  bool operator==(const ContainersCommand&) const = default;
};
// `logs ID_OR_NAME [--tail TAIL]`: the last `tail` lines of a container's log;
// the reference is passed on exactly as given.
struct LogsCommand {
  std::string id_or_name;
  std::uint64_t tail = 50;
  bool operator==(const LogsCommand&) const = default;
};
// `restart ID_OR_NAME`: restart a container; the reference is passed on as given.
struct RestartCommand {
  std::string id_or_name;
  bool operator==(const RestartCommand&) const = default;
};
// `mcp [--read-only]`: serve the MCP tools over standard input and output;
// read-only offers only the tools that change nothing.
struct McpCommand {
  bool read_only = false;
  bool operator==(const McpCommand&) const = default;
};

// One subcommand with its arguments; the alternatives are in declaration
// order, the order of the root help screen.
using CliCommand = std::variant<UiCommand, PortsCommand, FindCommand, KillCommand,
                                ContainersCommand, LogsCommand, RestartCommand, McpCommand>;

// Parses the whole command line; args[0] names the program, and its file name
// is used in usage lines. No subcommand means `ui` with its defaults. Help and
// version (status 0, text for standard output) and usage errors (status 2,
// text for standard error) end the run: they come back as its Outcome.
std::variant<CliCommand, Outcome> parse_command_line(std::span<const std::string> args);

}  // namespace studio
