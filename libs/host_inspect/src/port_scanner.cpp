#include "host_inspect/port_scanner.hpp"

#include "host_inspect/console.hpp"
#include "host_inspect/text.hpp"
#include "port_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace host_inspect {

Result<std::vector<ListeningPort>> scan_listening_ports() {
  TRY_ASSIGN(auto ports, read_listening_sockets(std::nullopt));
  sort_and_deduplicate(ports);
  return ports;
}

Result<PortsAndHolders> scan_listening_ports_with_holders() {
  TRY_ASSIGN(auto sockets, read_port_sockets(std::nullopt, true));
  sort_and_deduplicate(sockets.records);
  return PortsAndHolders{std::move(sockets.records), std::move(sockets.holders)};
}

void sort_and_deduplicate(std::vector<ListeningPort>& ports) {
  if (ports.size() < 2) {
    return;
  }
  // Sorting keys of port and position keeps the order of equal ports and
  // moves each record once.
  std::vector<std::uint64_t> keys(ports.size());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    keys[i] = static_cast<std::uint64_t>(ports[i].port) << 32 | static_cast<std::uint32_t>(i);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<ListeningPort> sorted;
  sorted.reserve(ports.size());
  for (const std::uint64_t key : keys) {
    ListeningPort& next = ports[static_cast<std::uint32_t>(key)];
    if (sorted.empty() || sorted.back().port != next.port || sorted.back().pid != next.pid) {
      sorted.push_back(std::move(next));
    }
  }
  ports = std::move(sorted);
}

namespace {

// Appends one column: `text` and the spaces that fill it to `width` characters.
void append_column(std::string& out, bool colour, Style style, std::string_view text,
                   std::size_t width) {
  const std::size_t chars = count_chars(text);
  append_painted(out, colour, style, text, chars < width ? width - chars : 0);
  out += ' ';
}

}  // namespace

std::string format_ports_report(const std::vector<ListeningPort>& ports, bool colour) {
  std::string out;
  // A row is about 80 characters, with colour about 110.
  out.reserve(256 + ports.size() * (colour ? 128 : 96));
  out += '\n';
  append_painted(out, colour, k_bold_cyan,
                 fmt::format("--- ACTIVE LISTENING PORTS ({}) ---", ports.size()));
  out += '\n';
  out += fmt::format("{} {} {} {} LOCAL ADDRESS\n", pad_right("PROTO", 8), pad_right("PORT", 8),
                     pad_right("PROCESS NAME", 24), pad_right("PID", 8));
  append_painted(out, colour, k_dimmed, std::string(70, '-'));
  out += '\n';
  std::array<char, 16> number{};
  for (const auto& port : ports) {
    append_column(out, colour, k_green, port.protocol, 8);
    const auto port_end = fmt::format_to_n(number.data(), number.size(), ":{}", port.port);
    append_column(out, colour, k_bold_cyan, std::string_view(number.data(), port_end.size), 8);
    append_column(out, colour, k_bold_white, port.process_name, 24);
    const auto pid_end = fmt::format_to_n(number.data(), number.size(), "{}", port.pid);
    append_column(out, colour, k_yellow, std::string_view(number.data(), pid_end.size), 8);
    append_painted(out, colour, k_dimmed, port.local_addr);
    out += '\n';
  }
  out += '\n';
  return out;
}

}  // namespace host_inspect
