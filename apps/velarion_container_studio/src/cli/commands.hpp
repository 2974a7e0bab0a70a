// The command records: one per subcommand, holding its arguments as the
// command line gave them (or their defaults), for the dispatcher to run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace studio {

// `ui`: serve the Web HUD on `port` and open the browser (always asked for);
// with `read_only` nothing that changes anything is served.
struct UiCommand {
  std::uint16_t port = 6060;
  bool open = true;
  bool read_only = false;
  bool operator==(const UiCommand&) const = default;
};
// `ports`: list the listening TCP ports and their owners.
struct PortsCommand {
  bool json = false;  // `--json`: one JSON document instead of the report
  bool wide = false;  // `--wide`: the owner's user and command line too
  bool operator==(const PortsCommand&) const = default;
};
// `find PORT`: show which process holds `port`.
struct FindCommand {
  std::uint16_t port = 0;
  bool json = false;
  bool operator==(const FindCommand&) const = default;
};
// `kill PORT`: terminate the process that holds `port`.
struct KillCommand {
  std::uint16_t port = 0;
  bool json = false;
  bool operator==(const KillCommand&) const = default;
};
// `containers`: list the running containers (`wide`: with their CPU and
// memory use).
struct ContainersCommand {
  bool json = false;
  bool wide = false;
  bool operator==(const ContainersCommand&) const = default;
};
// `logs ID_OR_NAME [--tail TAIL] [--follow]`: the last `tail` lines of a
// container's log (with `follow`, then every new line until interrupted);
// the reference is passed on exactly as given.
struct LogsCommand {
  std::string id_or_name;
  std::uint64_t tail = 50;
  bool json = false;
  bool follow = false;
  bool operator==(const LogsCommand&) const = default;
};
// `restart ID_OR_NAME`: restart a container; the reference is passed on as given.
struct RestartCommand {
  std::string id_or_name;
  bool json = false;
  bool operator==(const RestartCommand&) const = default;
};
// `wait PORT...`: wait until each of `ports` has a listener that is ready
// (with `http_path`, one that answers a GET of it below 500; `free`: until
// none has a listener), for at most `timeout_seconds`.
struct WaitCommand {
  std::vector<std::uint16_t> ports;
  std::uint64_t timeout_seconds = 30;
  bool free = false;
  std::optional<std::string> http_path;
  bool json = false;
  bool operator==(const WaitCommand&) const = default;
};
// `metrics`: the Prometheus metrics once on standard output, into `output`
// (replaced whole) when it is not empty, or served on `listen`
// ("ADDRESS:PORT") when that is not empty.
struct MetricsCommand {
  std::string output;
  std::string listen;
  bool operator==(const MetricsCommand&) const = default;
};
// `mcp [--read-only]`: serve the MCP tools over standard input and output;
// read-only offers only the tools that change nothing.
struct McpCommand {
  bool read_only = false;
  bool operator==(const McpCommand&) const = default;
};

// The shells that `completions` writes a script for.
enum class Shell { bash, zsh, fish, powershell };
// `completions SHELL`: print the completion script of `shell`.
struct CompletionsCommand {
  Shell shell = Shell::bash;
  bool operator==(const CompletionsCommand&) const = default;
};

// One subcommand with its arguments, the alternatives in the order of the
// subcommand table (cli/grammar.cpp) and of the root help screen.
using CliCommand =
    std::variant<UiCommand, PortsCommand, FindCommand, KillCommand, ContainersCommand, LogsCommand,
                 RestartCommand, WaitCommand, MetricsCommand, McpCommand, CompletionsCommand>;

}  // namespace studio
