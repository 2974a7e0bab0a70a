#include "host_inspect/port_owner.hpp"

#include "host_inspect/console.hpp"
#include "host_inspect/containers.hpp"
#include "host_inspect/port_scanner.hpp"
#include "host_inspect/process.hpp"
#include "host_inspect/text.hpp"
#include "port_source.hpp"
#include "terminate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <thread>

namespace host_inspect {

namespace {

using Clock = std::chrono::steady_clock;

// How often the port is looked at while its holders end: the look costs
// about a millisecond, and a process ends in a few.
constexpr std::chrono::milliseconds k_check_interval{4};

std::string_view without_exe(std::string_view name) {
  if (name.size() > 4 && equals_ignoring_ascii_case(name.substr(name.size() - 4), ".exe")) {
    name.remove_suffix(4);
  }
  return name;
}

std::string holder_label(const PortHolder& holder) {
  return fmt::format("PID {} ({})", holder.pid, holder.process_name);
}

// "user postgres", or "uid 1234" where the name cannot be read.
std::string user_label(const PortHolder& holder) {
  if (!holder.user.empty()) {
    return "user " + holder.user;
  }
  return holder.uid ? fmt::format("uid {}", *holder.uid) : std::string();
}

// Why nobody here can end a socket whose process cannot be seen.
std::string unseen_reason(const PortHolder& holder) {
  if (!holder.user.empty()) {
    return fmt::format("a process of user {} that this user cannot see; run as {} or as root",
                       holder.user, holder.user);
  }
  if (holder.uid) {
    return fmt::format("a process of uid {} that this user cannot see; run as that user or as root",
                       *holder.uid);
  }
  return "a process that this user cannot see; run as root";
}

bool holds(const std::vector<PortHolder>& holders, std::uint32_t pid) {
  return std::any_of(holders.begin(), holders.end(),
                     [pid](const PortHolder& holder) { return holder.pid == pid; });
}

// The first record's owner first, then the rest by PID (as they come).
void put_owner_first(PortReport& report) {
  if (report.records.empty()) {
    return;
  }
  const std::uint32_t owner = report.records.front().pid;
  const auto at = std::find_if(report.holders.begin(), report.holders.end(),
                               [owner](const PortHolder& holder) { return holder.pid == owner; });
  if (at != report.holders.end()) {
    std::rotate(report.holders.begin(), at, at + 1);
  }
}

std::optional<ContainerSummary> publishing_container(std::uint16_t port) {
  for (auto& container : list_running_containers()) {
    if (publishes_tcp_port(container.ports, port)) {
      return std::move(container);
    }
  }
  return std::nullopt;
}

// Waits until nothing listens on the port or the limit passes; true when free.
bool wait_until_free(std::uint16_t port, Clock::time_point until) {
  for (;;) {
    const auto listening = port_has_listener(port);
    if (listening && !*listening) {
      return true;
    }
    if (Clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(k_check_interval);
  }
}

Result<void> stop_container(const ContainerSummary& container) {
  const std::vector<std::string> args{"stop", "--", container.id};
  const auto stopped = run_captured("docker", args);
  if (!stopped) {
    return fail("Docker stop failed: " + stopped.error().message);
  }
  if (stopped->exit_code != 0) {
    return fail(fmt::format("Failed to stop container '{}': {}", container.name,
                            trim_whitespace(decode_utf8_lossy(stopped->err))));
  }
  return {};
}

std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{} s", static_cast<double>(limit.count()) / 1000.0);
}

// What still holds the port, and why where it is known: one part per holder.
std::string still_held_message(std::uint16_t port, const std::vector<PortHolder>& holders,
                               const std::map<std::uint32_t, std::string>& refusals) {
  std::string parts;
  for (const auto& holder : holders) {
    if (!parts.empty()) {
      parts += "; ";
    }
    if (holder.pid == 0) {
      parts += unseen_reason(holder);
      continue;
    }
    parts += holder_label(holder);
    std::string why = why_holder_survives(holder);
    if (const auto refused = refusals.find(holder.pid); why.empty() && refused != refusals.end()) {
      why = refused->second;
      if (const std::string user = user_label(holder); !user.empty()) {
        why += fmt::format(" (owned by {}; run as that user or as root)", user);
      }
    }
    if (!why.empty()) {
      parts += ": " + why;
    }
  }
  if (parts.empty()) {
    parts = "a listener whose holder cannot be told";
  }
  return fmt::format("Port {} is still held after {} by {}", port,
                     seconds_text(k_kill_check_time_limit), parts);
}

std::string ended_message(std::uint16_t port, const std::vector<PortHolder>& ended) {
  if (ended.size() == 1) {
    return fmt::format("Successfully killed process '{}' (PID {}) locking port {}",
                       ended.front().process_name, ended.front().pid, port);
  }
  std::string names;
  for (const auto& holder : ended) {
    names +=
        fmt::format("{}'{}' (PID {})", names.empty() ? "" : ", ", holder.process_name, holder.pid);
  }
  return fmt::format("Successfully killed {} processes locking port {}: {}", ended.size(), port,
                     names);
}

// Lines of text cut to `columns` characters, the last one an ellipsis.
std::string fit(std::string text, std::size_t columns) {
  if (columns == 0 || count_chars(text) <= columns) {
    return text;
  }
  std::string out;
  std::size_t chars = 0;
  std::string_view rest = text;
  while (!rest.empty() && chars + 1 < columns) {
    const std::size_t length = first_char_length(rest);
    out.append(rest.substr(0, length));
    rest.remove_prefix(length);
    ++chars;
  }
  return out + "\u2026";
}

std::string lingering_lines(const std::vector<LingeringSocket>& sockets) {
  // One line per state: how many, and what the longest-lived one means.
  std::map<std::string, std::pair<std::size_t, const LingeringSocket*>> states;
  for (const auto& socket : sockets) {
    auto& [count, longest] = states[socket.state];
    ++count;
    if (longest == nullptr || socket.seconds_left > longest->seconds_left) {
      longest = &socket;
    }
  }
  std::string out;
  for (const auto& [state, entry] : states) {
    const auto& [count, longest] = entry;
    out += fmt::format("  {} {} in {}: {}\n", count, count == 1 ? "socket" : "sockets", state,
                       describe_lingering(*longest));
  }
  return out;
}

}  // namespace

bool is_port_forwarder(std::string_view process_name) {
  static constexpr std::array<std::string_view, 10> k_forwarders{
      "docker-proxy", "rootlessport", "rootlesskit", "slirp4netns",        "pasta",
      "pasta.avx2",   "conmon",       "vpnkit",      "com.docker.backend", "wslrelay"};
  const std::string_view name = without_exe(process_name);
  return std::any_of(k_forwarders.begin(), k_forwarders.end(), [name](std::string_view known) {
    return equals_ignoring_ascii_case(name, known);
  });
}

bool publishes_tcp_port(std::string_view ports_column, std::uint16_t port) {
  for (std::string_view entry : split_at(ports_column, ",")) {
    entry = trim_whitespace(entry);
    const std::size_t arrow = entry.find("->");
    if (arrow == std::string_view::npos) {
      continue;  // exposed, not published
    }
    const std::string_view target = entry.substr(arrow + 2);
    const std::size_t slash = target.rfind('/');
    if (slash != std::string_view::npos && target.substr(slash + 1) != "tcp") {
      continue;
    }
    std::string_view host = entry.substr(0, arrow);
    if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      host.remove_prefix(colon + 1);
    }
    const std::size_t dash = host.find('-');
    const auto low = parse_unsigned<std::uint16_t>(host.substr(0, dash));
    const auto high =
        dash == std::string_view::npos ? low : parse_unsigned<std::uint16_t>(host.substr(dash + 1));
    if (low && high && *low <= port && port <= *high) {
      return true;
    }
  }
  return false;
}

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

Result<PortReport> inspect_port(std::uint16_t port) {
  TRY_ASSIGN(auto sockets, read_port_sockets(port));
  PortReport report;
  report.port = port;
  report.records = std::move(sockets.records);
  sort_and_deduplicate(report.records);
  report.holders = std::move(sockets.holders);
  put_owner_first(report);
  const bool forwarded =
      std::any_of(report.holders.begin(), report.holders.end(),
                  [](const PortHolder& holder) { return is_port_forwarder(holder.process_name); });
  // The container client costs tens of milliseconds: asked only when a
  // container may be behind the port (a forwarder holds it, or nothing
  // listens and the engine may forward it without a listener).
  if (forwarded || report.records.empty()) {
    report.container = publishing_container(port);
  }
  if (report.records.empty()) {
    report.lingering = read_lingering_sockets(port);
  }
  return report;
}

Result<KillResult> free_port(std::uint16_t port, const KillGuard& guard) {
  TRY_ASSIGN(const PortReport report, inspect_port(port));
  if (report.records.empty() && !report.container) {
    return KillResult{port, 0, "", false,
                      fmt::format("Port {} is not in use by any listening process.", port)};
  }
  if (guard.expected_pid && !holds(report.holders, *guard.expected_pid)) {
    const std::string now = report.holders.empty()
                                ? std::string("no process")
                                : fmt::format("{} now", report.holders.front().pid == 0
                                                            ? unseen_reason(report.holders.front())
                                                            : holder_label(report.holders.front()));
    return fail(fmt::format("Port {} is no longer held by PID {}; it is held by {}", port,
                            *guard.expected_pid, now));
  }
  for (const auto& holder : report.holders) {
    if (holder.pid != 0 && std::find(guard.spared_pids.begin(), guard.spared_pids.end(),
                                     holder.pid) != guard.spared_pids.end()) {
      return fail(fmt::format("Refusing to end {}: {}", holder_label(holder), guard.spared_reason));
    }
  }
  const std::uint32_t first_pid = report.holders.empty() ? 0 : report.holders.front().pid;
  const std::string first_name = report.holders.empty() ? "" : report.holders.front().process_name;

  std::vector<PortHolder> to_end;
  for (const auto& holder : report.holders) {
    if (holder.pid != 0 && !is_port_forwarder(holder.process_name)) {
      to_end.push_back(holder);
    }
  }
  if (!report.container) {
    for (const auto& holder : report.holders) {
      if (is_port_forwarder(holder.process_name)) {
        return fail(fmt::format(
            "Port {} is held by {}, a container engine's port forwarder, and no running container "
            "publishes it; stop the container that does",
            port, holder_label(holder)));
      }
    }
    if (to_end.empty()) {
      return fail(
          fmt::format("Port {} is held by {}", port, unseen_reason(report.holders.front())));
    }
  }

  if (report.container) {
    TRY(stop_container(*report.container));
  }
  // Holders asked to end (or found gone already), and the refusals.
  bool acted = report.container.has_value();
  std::map<std::uint32_t, std::string> refusals;
  for (const auto& holder : to_end) {
    if (const auto ending = terminate_holder(holder)) {
      acted = true;
    } else {
      refusals.emplace(holder.pid, ending.error().message);
    }
  }
  const bool free = acted ? wait_until_free(port, Clock::now() + k_kill_check_time_limit)
                          : !port_has_listener(port).value_or(true);
  if (!free) {
    TRY_ASSIGN(const auto now, read_port_sockets(port));
    if (!now.records.empty()) {
      if (!acted && now.holders.size() == 1 && refusals.count(now.holders.front().pid) != 0) {
        // The one holder refused: the system's answer, as the report always gave it.
        return fail(refusals.begin()->second);
      }
      return fail(still_held_message(port, now.holders, refusals));
    }
    // Freed between the last look and this one.
  }
  if (report.container) {
    const auto& container = *report.container;
    return KillResult{port, first_pid, first_name, true,
                      fmt::format("Stopped container '{}' ({}, {}) publishing port {}; the port is "
                                  "free",
                                  container.name, container.id, container.image, port)};
  }
  // The port is free: every holder has let it go, whether ended here or
  // already on its way out.
  return KillResult{port, first_pid, first_name, true, ended_message(port, to_end)};
}

Result<KillResult> kill_port_owner(std::uint16_t port) { return free_port(port, KillGuard{}); }

std::vector<std::uint32_t> own_process_and_ancestors() { return own_process_and_ancestors_here(); }

std::string describe_lingering(const LingeringSocket& socket) {
  if (socket.state == "TIME_WAIT") {
    return fmt::format(
        "a new server that sets SO_REUSEADDR can listen now; one without it gets EADDRINUSE "
        "for up to {} s more",
        socket.seconds_left);
  }
  if (socket.state == "BOUND") {
    return "bound by a process and not listening: a new server gets EADDRINUSE until that socket "
           "is closed, unless both set SO_REUSEADDR";
  }
  return "a connection still open on the port: a new server that sets SO_REUSEADDR can listen "
         "now; one without it gets EADDRINUSE until the connection is closed";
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

std::string format_find_report(const PortReport& report, bool colour, std::size_t columns) {
  const std::uint16_t port = report.port;
  std::string out;
  std::string extra;
  if (report.container) {
    const auto& container = *report.container;
    extra +=
        fmt::format("  Published by container {} ({}, {})\n",
                    paint(colour, k_bold_green, container.name), container.id, container.image);
    extra += fmt::format(
        "  `velarion-container kill {}` stops it, as `docker stop {}` does; its port forwarder is "
        "never ended\n",
        port, container.name);
  }
  if (report.records.empty()) {
    out = format_find_report(port, std::nullopt, colour);
    extra += lingering_lines(report.lingering);
    return extra.empty() ? out : out + extra + "\n";
  }
  const ListeningPort& first = report.records.front();
  // The kill hint only where `kill` can end what holds the port.
  const bool can_end = first.pid != 0 || report.container;
  out = format_find_report(port, first, colour);
  if (!can_end) {
    out.resize(out.rfind("\nTo kill this process"));
    out += "\n";
  }
  for (const auto& holder : report.holders) {
    if (holder.pid == 0) {
      const std::string user = user_label(holder);
      extra += fmt::format(
          "  Owned by {}: its process is hidden from this user; running as {} or as root shows "
          "and ends it\n",
          user.empty() ? "another user" : user, holder.user.empty() ? "that user" : holder.user);
      continue;
    }
    if (holder.pid == first.pid) {
      continue;
    }
    std::string line = fmt::format("  Also held by: PID {} ({})", holder.pid, holder.process_name);
    if (!holder.command_line.empty()) {
      line += " " + holder.command_line;
    }
    extra += fit(std::move(line), columns) + "\n";
  }
  return extra.empty() ? out : out + extra + "\n";
}

std::string format_kill_report(const KillResult& result, bool colour) {
  return fmt::format("\n{}\n",
                     paint(colour, result.success ? k_bold_green : k_yellow, result.message));
}

}  // namespace host_inspect
