#include "host_inspect/port_owner.hpp"

#include "host_inspect/console.hpp"
#include "host_inspect/port_scanner.hpp"
#include "port_source.hpp"
#include "terminate.hpp"

#include <fmt/format.h>

namespace host_inspect {

Result<std::optional<ListeningPort>> lookup_port_owner(std::uint16_t port) {
  TRY_ASSIGN(auto ports, read_listening_sockets(port));
  sort_and_deduplicate(ports);
  for (auto& record : ports) {
    if (record.port == port) {
      return std::optional<ListeningPort>(std::move(record));
    }
  }
  return std::optional<ListeningPort>();
}

Result<KillResult> kill_port_owner(std::uint16_t port) {
  TRY_ASSIGN(const auto owner, lookup_port_owner(port));
  if (!owner) {
    return KillResult{port, 0, "", false,
                      fmt::format("Port {} is not in use by any listening process.", port)};
  }
  TRY(terminate_process(owner->pid));
  return KillResult{port, owner->pid, owner->process_name, true,
                    fmt::format("Successfully killed process '{}' (PID {}) locking port {}",
                                owner->process_name, owner->pid, port)};
}

std::string format_find_report(std::uint16_t port, const std::optional<ListeningPort>& owner,
                               bool colour) {
  if (!owner) {
    return fmt::format("\n{}\n", paint(colour, k_bold_green,
                                       fmt::format("Port {} is free and not in use.", port)));
  }
  std::string out;
  out +=
      fmt::format("\n{}\n", paint(colour, k_bold_yellow, fmt::format("PORT {} IS IN USE:", port)));
  out += fmt::format("  Process Name : {}\n", paint(colour, k_bold_green, owner->process_name));
  out +=
      fmt::format("  PID          : {}\n", paint(colour, k_yellow, fmt::format("{}", owner->pid)));
  out += fmt::format("  Address      : {}\n", paint(colour, k_white, owner->local_addr));
  out += fmt::format("  Protocol     : {}\n", paint(colour, k_cyan, owner->protocol));
  out += "\nTo kill this process and free the port, run:\n";
  out += fmt::format("  {}\n\n",
                     paint(colour, k_bold_red, fmt::format("velarion-container kill {}", port)));
  return out;
}

std::string format_kill_report(const KillResult& result, bool colour) {
  return fmt::format("\n{}\n",
                     paint(colour, result.success ? k_bold_green : k_yellow, result.message));
}

}  // namespace host_inspect
