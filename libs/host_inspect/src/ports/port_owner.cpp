#include "host_inspect/port_owner.hpp"

#include "host_inspect/containers.hpp"
#include "host_inspect/port_scanner.hpp"
#include "host_inspect/process.hpp"
#include "host_inspect/text.hpp"
#include "processes/terminate.hpp"
#include "sockets/port_source.hpp"
#include "windows/windows_tools.hpp"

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

// How long the container client may take to say whether a container
// publishes a port that nothing listens on.
constexpr std::chrono::milliseconds k_guess_time_limit{3000};

std::string_view without_exe(std::string_view name) {
  if (name.size() > 4 && equals_ignoring_ascii_case(name.substr(name.size() - 4), ".exe")) {
    name.remove_suffix(4);
  }
  return name;
}

std::string holder_label(const PortHolder& holder) {
  return fmt::format("PID {} ({})", holder.pid, holder.process_name);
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

// The running container that publishes `port`, asked of the container
// client within `time_limit`; none when the client is missing, fails or is
// too slow.
std::optional<ContainerSummary> publishing_container(std::uint16_t port,
                                                     std::chrono::milliseconds time_limit) {
  const std::vector<std::string> args{"ps", "--format",
                                      "{{.ID}}\t{{.Image}}\t{{.Names}}\t{{.Status}}\t{{.Ports}}"};
  const auto listing = run_captured("docker", args, time_limit);
  if (!listing || listing->exit_code != 0) {
    return std::nullopt;
  }
  for (auto& container : parse_container_listing(decode_utf8_lossy(listing->out))) {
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
  const auto stopped = run_captured("docker", args, k_action_time_limit);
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
      if (const std::string user = holder_user_label(holder); !user.empty()) {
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

}  // namespace

std::string holder_user_label(const PortHolder& holder) {
  if (!holder.user.empty()) {
    return "user " + holder.user;
  }
  return holder.uid ? fmt::format("uid {}", *holder.uid) : std::string();
}

// inspect_port, with the holders found among every process or among the
// owners and their descendants.
Result<PortReport> inspect_port_holders(std::uint16_t port, bool every_process);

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

Result<PortReport> inspect_port(std::uint16_t port) { return inspect_port_holders(port, false); }

Result<PortReport> inspect_port_holders(std::uint16_t port, bool every_process) {
  TRY_ASSIGN(auto sockets, read_port_sockets(port, every_process));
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
  // container may be behind the port. A forwarder that holds it says one is;
  // on a free port the engine may forward without a listener of its own, a
  // guess that is given a short limit, so that a stalled client never holds
  // up the answer for long.
  // Port 0 names no port: nothing publishes it, and sockets not yet bound
  // have it.
  if (forwarded) {
    report.container = publishing_container(port, k_listing_time_limit);
  } else if (report.records.empty() && port != 0) {
    report.container = publishing_container(port, k_guess_time_limit);
  }
  if (report.records.empty() && port != 0) {
    report.lingering = read_lingering_sockets(port);
    report.reserved = read_reserved_range(port);
  }
  return report;
}

Result<KillResult> free_port(std::uint16_t port, const KillGuard& guard) {
  TRY_ASSIGN(const PortReport report, inspect_port_holders(port, true));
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
      // PID 0 is never signalled; the message says why nothing here can end it.
      return fail(fmt::format("Failed to terminate PID 0: port {} is held by {}", port,
                              unseen_reason(report.holders.front())));
    }
  }

  if (report.container) {
    TRY(stop_container(*report.container));
  }
  // Holders asked to end (or found gone already), and the refusals.
  bool acted = report.container.has_value();
  std::map<std::uint32_t, std::string> refusals;
  std::vector<PortHolder> signalled;
  for (const auto& holder : to_end) {
    if (const auto ending = terminate_holder(holder)) {
      acted = true;
      if (*ending == Ending::signalled) {
        signalled.push_back(holder);
      }
    } else {
      refusals.emplace(holder.pid, ending.error().message);
    }
  }
  // The port is looked at the moment the holders are gone, and then every
  // few milliseconds (a socket may outlive its holders by a moment, or have
  // others).
  const auto until = Clock::now() + k_kill_check_time_limit;
  wait_for_holders(signalled, k_kill_check_time_limit);
  const bool free = acted ? wait_until_free(port, until) : !port_has_listener(port).value_or(true);
  if (!free) {
    TRY_ASSIGN(const auto now, read_port_sockets(port, true));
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

}  // namespace host_inspect
