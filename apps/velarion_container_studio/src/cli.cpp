#include "cli.hpp"

#include <cstdlib>

namespace studio {

// Placeholder grammar: the full parser replaces it. Knows `ports`,
// `containers`, `logs REF [--tail N]` and `restart REF`.
std::variant<CliCommand, CliExit> parse_command_line(std::span<const std::string> args) {
  const auto sub = args.size() >= 2 ? args[1] : std::string();
  if (sub == "ports") {
    return CliCommand{PortsCommand{}};
  }
  if (sub == "containers" && args.size() == 2) {
    return CliCommand{ContainersCommand{}};
  }
  if (sub == "logs" && args.size() == 3) {
    return CliCommand{LogsCommand{args[2], 50}};
  }
  if (sub == "logs" && args.size() == 5 && args[3] == "--tail") {
    return CliCommand{LogsCommand{args[2], std::strtoull(args[4].c_str(), nullptr, 10)}};
  }
  if (sub == "restart" && args.size() == 3) {
    return CliCommand{RestartCommand{args[2]}};
  }
  return CliExit{2, "", "error: not parsed yet\n"};
}

}  // namespace studio
