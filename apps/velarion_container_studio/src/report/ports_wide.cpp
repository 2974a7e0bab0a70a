#include "report/ports_wide.hpp"

#include "host_inspect/json.hpp"
#include "host_inspect/text.hpp"
#include "terminal/cell_width.hpp"
#include "terminal/colour.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace studio {

namespace {

using host_inspect::ListeningPort;
using host_inspect::PortHolder;

// The holder of the record's PID; an empty one for a socket nobody visible holds.
const PortHolder& holder_of(const host_inspect::PortsAndHolders& scan, const ListeningPort& port) {
  static const PortHolder k_unknown;
  const auto found =
      std::find_if(scan.holders.begin(), scan.holders.end(),
                   [&port](const PortHolder& holder) { return holder.pid == port.pid; });
  return found != scan.holders.end() ? *found : k_unknown;
}

// What the USER column shows: the user's name, or its number where it has none.
std::string user_shown(const PortHolder& holder) {
  if (holder.user.empty() && holder.uid) {
    return fmt::format("{}", *holder.uid);
  }
  return holder.user;
}

// A command line gets at least this many cells, so that a narrow terminal
// still shows how it begins and that it was cut.
constexpr std::size_t k_least_command_cells = 8;

}  // namespace

std::string format_wide_ports_report(const host_inspect::PortsAndHolders& scan, bool colour,
                                     std::size_t columns) {
  std::size_t address_width = display_width("LOCAL ADDRESS");
  std::size_t user_width = display_width("USER");
  for (const auto& port : scan.ports) {
    address_width = std::max(address_width, display_width(port.local_addr));
    user_width = std::max(user_width, display_width(user_shown(holder_of(scan, port))));
  }
  std::string out = "\n";
  append_painted(out, colour, k_bold_cyan,
                 fmt::format("--- ACTIVE LISTENING PORTS ({}) ---", scan.ports.size()));
  out += '\n';
  out +=
      fmt::format("{} {} {} {} {} {} COMMAND\n", host_inspect::pad_right("PROTO", 8),
                  host_inspect::pad_right("PORT", 8), host_inspect::pad_right("PROCESS NAME", 24),
                  host_inspect::pad_right("PID", 8), pad_to_cells("LOCAL ADDRESS", address_width),
                  pad_to_cells("USER", user_width));
  // Every column before COMMAND, with the spaces between them.
  const std::size_t before_command =
      8 + 1 + 8 + 1 + 24 + 1 + 8 + 1 + address_width + 1 + user_width + 1;
  const std::size_t room =
      std::max(columns > before_command ? columns - before_command : 0, k_least_command_cells);
  append_painted(out, colour, k_dimmed,
                 std::string(columns > 0 ? std::min<std::size_t>(columns, before_command + 7)
                                         : before_command + 7,
                             '-'));
  out += '\n';
  for (const auto& port : scan.ports) {
    const PortHolder& holder = holder_of(scan, port);
    append_column(out, colour, k_green, port.protocol, 8);
    append_column(out, colour, k_bold_cyan, fmt::format(":{}", port.port), 8);
    append_column(out, colour, k_bold_white, port.process_name, 24);
    append_column(out, colour, k_yellow, fmt::format("{}", port.pid), 8);
    append_column(out, colour, k_dimmed, port.local_addr, address_width);
    append_column(out, colour, k_cyan, user_shown(holder), user_width);
    const std::string command =
        columns > 0 ? fit_to_cells(holder.command_line, room) : holder.command_line;
    if (!command.empty()) {
      append_painted(out, colour, k_white, command);
    }
    out += '\n';
  }
  out += '\n';
  return out;
}

std::string wide_ports_json(const host_inspect::PortsAndHolders& scan) {
  host_inspect::RecordJson ports = host_inspect::RecordJson::array();
  for (const auto& port : scan.ports) {
    host_inspect::RecordJson record = host_inspect::to_json(port);
    const PortHolder& holder = holder_of(scan, port);
    record["user"] = user_shown(holder);
    record["command_line"] = holder.command_line;
    ports.push_back(std::move(record));
  }
  return host_inspect::write_compact(ports) + "\n";
}

}  // namespace studio
