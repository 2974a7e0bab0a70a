#include "windows/windows_tools.hpp"

#include "host_inspect/process.hpp"
#include "host_inspect/text.hpp"
#include "windows/oem_code_page.hpp"

#include <fmt/format.h>

namespace host_inspect {

namespace {

std::string_view trim_quotes(std::string_view field) {
  while (!field.empty() && field.front() == '"') {
    field.remove_prefix(1);
  }
  while (!field.empty() && field.back() == '"') {
    field.remove_suffix(1);
  }
  return field;
}

// The remote end of a socket that has none: what netstat prints for a
// listener in every language, whatever its state column says.
bool is_unspecified_endpoint(std::string_view address) {
  return address == "0.0.0.0:0" || address == "[::]:0";
}

// A TCP row: protocol, local and remote address, a state (a translated one
// may be two words, "IN ASCOLTO") and the PID last. The protocol column is
// never translated.
bool is_tcp_row(const std::vector<std::string_view>& fields) {
  return fields.size() >= 5 && equals_ignoring_ascii_case(fields[0], "tcp");
}

// A TCP row of a listener. (Of TCP rows only listeners have no remote end:
// bound sockets, which would have none either, are listed by -q alone.)
bool is_listener_row(const std::vector<std::string_view>& fields) {
  return equals_ignoring_ascii_case(fields[3], "listening") || is_unspecified_endpoint(fields[2]);
}

// The port of a row's local address; nothing when it has none.
std::optional<std::uint16_t> row_port(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  return parse_unsigned<std::uint16_t>(address.substr(colon + 1));
}

}  // namespace

std::string decode_tool_text(std::string_view bytes) {
  std::string utf8 = decode_utf8_lossy(bytes);
  if (utf8 == bytes) {
    return utf8;
  }
  return decode_oem_code_page(bytes);
}

ProcessNameTable names_from_task_list() {
  static const std::vector<std::string> k_task_list_args{"/FO", "CSV", "/NH"};
  const auto task_list = run_captured("tasklist", k_task_list_args);
  if (!task_list) {
    return {};
  }
  return parse_task_list(decode_tool_text(task_list->out));
}

namespace {

// What `netstat -ano` printed; a start failure is the error, and so is an
// exit with an error and no row, with what it said.
Result<std::string> run_netstat() {
  // Both address families: "-p tcp" would list IPv4 sockets only.
  static const std::vector<std::string> k_netstat_args{"-ano"};
  TRY_ASSIGN(const auto netstat, run_captured("netstat", k_netstat_args));
  std::string text = decode_tool_text(netstat.out);
  if (netstat.exit_code != 0 && !netstat_has_rows(text)) {
    // Its first line that says something, from its error output first.
    std::string said;
    for (const std::string& output : {decode_tool_text(netstat.err), text}) {
      for (const std::string_view line : split_lines(output)) {
        if (const auto trimmed = trim_whitespace(line); !trimmed.empty() && said.empty()) {
          said = printable_name(trimmed);
        }
      }
    }
    return fail(fmt::format("netstat -ano failed with exit status {}{}{}", netstat.exit_code,
                            said.empty() ? "" : ": ", said));
  }
  return text;
}

}  // namespace

Result<std::vector<ListeningPort>> read_netstat_sockets(const ProcessNameTable& names) {
  TRY_ASSIGN(const std::string text, run_netstat());
  return parse_netstat(text, names);
}

std::vector<LingeringSocket> read_netstat_lingering(std::uint16_t port) {
  const auto text = run_netstat();
  return text ? parse_netstat_lingering(*text, port) : std::vector<LingeringSocket>{};
}

Result<std::vector<ListeningPort>> read_sockets_with_windows_tools() {
  return read_netstat_sockets(names_from_task_list());
}

ProcessNameTable parse_task_list(std::string_view text) {
  ProcessNameTable names;
  for (const std::string_view line : split_lines(text)) {
    const auto fields = split_at(line, "\",\"");
    if (fields.size() < 2) {
      continue;
    }
    const auto pid = parse_unsigned<std::uint32_t>(trim_quotes(fields[1]));
    if (!pid) {
      continue;
    }
    names.insert_or_assign(*pid, printable_name(trim_quotes(fields[0])));
  }
  return names;
}

std::vector<ListeningPort> parse_netstat(std::string_view text, const ProcessNameTable& names) {
  std::vector<ListeningPort> ports;
  for (const std::string_view line : split_lines(text)) {
    const auto fields = split_whitespace(line);
    if (!is_tcp_row(fields) || !is_listener_row(fields)) {
      continue;
    }
    const std::string_view address = fields[1];
    const auto port = row_port(address);
    if (!port || *port == 0) {
      continue;
    }
    const std::uint32_t pid = parse_unsigned<std::uint32_t>(fields.back()).value_or(0);
    const auto name = names.find(pid);
    ports.push_back(ListeningPort{"TCP", std::string(address), *port, "LISTENING", pid,
                                  name == names.end() ? "Unknown" : name->second});
  }
  return ports;
}

std::vector<LingeringSocket> parse_netstat_lingering(std::string_view text, std::uint16_t port) {
  std::vector<LingeringSocket> sockets;
  for (const std::string_view line : split_lines(text)) {
    const auto fields = split_whitespace(line);
    if (!is_tcp_row(fields) || is_listener_row(fields) || row_port(fields[1]) != port) {
      continue;
    }
    LingeringSocket socket;
    socket.local_addr = printable_name(fields[1]);
    // Every field between the remote address and the PID.
    std::string state;
    for (std::size_t i = 3; i + 1 < fields.size(); ++i) {
      if (!state.empty()) {
        state += ' ';
      }
      state.append(fields[i]);
    }
    socket.state = printable_name(state);
    sockets.push_back(std::move(socket));
  }
  return sockets;
}

bool netstat_has_rows(std::string_view text) {
  for (const std::string_view line : split_lines(text)) {
    const auto fields = split_whitespace(line);
    if (fields.size() >= 4 && (equals_ignoring_ascii_case(fields[0], "tcp") ||
                               equals_ignoring_ascii_case(fields[0], "udp"))) {
      return true;
    }
  }
  return false;
}

std::vector<ExcludedPortRange> parse_excluded_port_ranges(std::string_view text) {
  std::vector<ExcludedPortRange> ranges;
  for (const std::string_view line : split_lines(text)) {
    const auto fields = split_whitespace(line);
    if (fields.size() < 2 || fields.size() > 3 || (fields.size() == 3 && fields[2] != "*")) {
      continue;
    }
    const auto start = parse_unsigned<std::uint16_t>(fields[0]);
    const auto end = parse_unsigned<std::uint16_t>(fields[1]);
    if (!start || !end || *end < *start) {
      continue;
    }
    ranges.push_back(ExcludedPortRange{*start, *end, fields.size() == 3});
  }
  return ranges;
}

std::optional<ReservedPortRange> find_port_exclusion(std::uint16_t port) {
  for (const char* family : {"ipv4", "ipv6"}) {
    const std::vector<std::string> args{"interface", family, "show", "excludedportrange",
                                        "protocol=tcp"};
    const auto netsh = run_captured("netsh", args);
    if (!netsh) {
      return std::nullopt;
    }
    for (const auto& range : parse_excluded_port_ranges(decode_tool_text(netsh->out))) {
      if (range.start <= port && port <= range.end) {
        return ReservedPortRange{family == std::string_view("ipv4") ? "IPv4" : "IPv6", range.start,
                                 range.end, range.administered};
      }
    }
  }
  return std::nullopt;
}

Result<void> terminate_with_taskkill(std::uint32_t pid) {
  const std::vector<std::string> args{"/F", "/PID", fmt::format("{}", pid)};
  TRY_ASSIGN(const auto run, run_captured("taskkill", args, k_action_time_limit));
  if (run.exit_code != 0) {
    return fail(fmt::format("Failed to terminate PID {}", pid));
  }
  return {};
}

}  // namespace host_inspect
