#include "host_inspect/port_kill.hpp"

#include "host_inspect/containers.hpp"
#include "host_inspect/port_report.hpp"
#include "host_inspect/port_scanner.hpp"
#include "ports/port_inspection.hpp"
#include "ports/terminate.hpp"
#include "processes/child_control.hpp"
#include "sockets/port_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <thread>

namespace host_inspect {

namespace {

using Clock = std::chrono::steady_clock;

// How often the port is looked at while its holders end: the look costs
// about a millisecond, and a process ends in a few.
constexpr std::chrono::milliseconds k_check_interval{4};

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

Result<KillResult> free_port(std::uint16_t port, const KillGuard& guard) {
  TRY_ASSIGN(const PortReport report, inspect_port_holders(port, true));
  if (report.records.empty() && !report.container) {
    std::string message = fmt::format("Port {} is not in use by any listening process.", port);
    if (!report.engine_silence.empty()) {
      message += " " + report.engine_silence + ".";
    }
    return KillResult{port, 0, "", false, std::move(message)};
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
      if (is_port_forwarder(holder.process_name) && !report.engine_silence.empty()) {
        return fail(fmt::format(
            "Port {} is held by {}, a container engine's port forwarder, and the container engine "
            "(docker) did not answer within {} to say which container publishes it; stop that "
            "container",
            port, holder_label(holder), time_amount(applied_time_limit(k_listing_time_limit))));
      }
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

}  // namespace host_inspect
