#include "host_inspect/port_scanner.hpp"

#include "host_inspect/console.hpp"
#include "host_inspect/text.hpp"
#include "port_source.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace host_inspect {

Result<std::vector<ListeningPort>> scan_listening_ports() {
  TRY_ASSIGN(auto ports, read_listening_sockets(std::nullopt));
  sort_and_deduplicate(ports);
  return ports;
}

void sort_and_deduplicate(std::vector<ListeningPort>& ports) {
  std::stable_sort(ports.begin(), ports.end(),
                   [](const ListeningPort& a, const ListeningPort& b) { return a.port < b.port; });
  const auto last = std::unique(ports.begin(), ports.end(),
                                [](const ListeningPort& kept, const ListeningPort& next) {
                                  return kept.port == next.port && kept.pid == next.pid;
                                });
  ports.erase(last, ports.end());
}

std::string format_ports_report(const std::vector<ListeningPort>& ports, bool colour) {
  std::string out;
  out += '\n';
  out +=
      paint(colour, k_bold_cyan, fmt::format("--- ACTIVE LISTENING PORTS ({}) ---", ports.size()));
  out += '\n';
  out += fmt::format("{} {} {} {} LOCAL ADDRESS\n", pad_right("PROTO", 8), pad_right("PORT", 8),
                     pad_right("PROCESS NAME", 24), pad_right("PID", 8));
  out += paint(colour, k_dimmed, std::string(70, '-'));
  out += '\n';
  for (const auto& port : ports) {
    out += paint(colour, k_green, pad_right(port.protocol, 8));
    out += ' ';
    out += paint(colour, k_bold_cyan, pad_right(fmt::format(":{}", port.port), 8));
    out += ' ';
    out += paint(colour, k_bold_white, pad_right(port.process_name, 24));
    out += ' ';
    out += paint(colour, k_yellow, pad_right(fmt::format("{}", port.pid), 8));
    out += ' ';
    out += paint(colour, k_dimmed, port.local_addr);
    out += '\n';
  }
  out += '\n';
  return out;
}

}  // namespace host_inspect
