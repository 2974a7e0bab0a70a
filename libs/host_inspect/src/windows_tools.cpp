#include "windows_tools.hpp"

#include "host_inspect/process.hpp"
#include "host_inspect/text.hpp"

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

}  // namespace

Result<std::vector<ListeningPort>> read_sockets_with_windows_tools() {
  static const std::vector<std::string> k_task_list_args{"/FO", "CSV", "/NH"};
  // Both address families: "-p tcp" would list IPv4 sockets only.
  static const std::vector<std::string> k_netstat_args{"-ano"};
  ProcessNameTable names;
  if (const auto task_list = run_captured("tasklist", k_task_list_args)) {
    names = parse_task_list(decode_utf8_lossy(task_list->out));
  }
  TRY_ASSIGN(const auto netstat, run_captured("netstat", k_netstat_args));
  return parse_netstat(decode_utf8_lossy(netstat.out), names);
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
    if (fields.size() < 5 || !equals_ignoring_ascii_case(fields[0], "tcp") ||
        !equals_ignoring_ascii_case(fields[3], "listening")) {
      continue;
    }
    const std::string_view address = fields[1];
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const auto port = parse_unsigned<std::uint16_t>(address.substr(colon + 1));
    if (!port || *port == 0) {
      continue;
    }
    const std::uint32_t pid = parse_unsigned<std::uint32_t>(fields[4]).value_or(0);
    const auto name = names.find(pid);
    ports.push_back(ListeningPort{"TCP", std::string(address), *port, "LISTENING", pid,
                                  name == names.end() ? "Unknown" : name->second});
  }
  return ports;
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
