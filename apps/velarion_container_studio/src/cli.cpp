#include "cli.hpp"

namespace studio {

// Placeholder grammar: the full parser replaces it.
std::variant<CliCommand, CliExit> parse_command_line(std::span<const std::string> args) {
  if (args.size() >= 2 && args[1] == "ports") {
    return CliCommand{PortsCommand{}};
  }
  return CliExit{2, "", "error: not parsed yet\n"};
}

}  // namespace studio
