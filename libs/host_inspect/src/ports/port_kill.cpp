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

// How often the port is looked at while it is watched after it was freed.
constexpr std::chrono::milliseconds k_watch_interval{20};

std::string holder_label(const PortHolder& holder) {
  return fmt::format("PID {} ({})", holder.pid, holder.process_name);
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

std::string ended_list(const std::vector<EndedProcess>& ended) {
  std::string names;
  for (const auto& process : ended) {
    names +=
        fmt::format("{}PID {} ({})", names.empty() ? "" : ", ", process.pid, process.process_name);
  }
  return names;
}

// Why a kill never ends `pid`, when it is this program, one of its
// ancestors or a PID the front end spares; empty otherwise.
std::string spared_because(std::uint32_t pid, const KillGuard& guard,
                           const std::vector<std::uint32_t>& own) {
  if (std::find(guard.spared_pids.begin(), guard.spared_pids.end(), pid) !=
      guard.spared_pids.end()) {
    return guard.spared_reason;
  }
  const auto at = std::find(own.begin(), own.end(), pid);
  if (at == own.end()) {
    return {};
  }
  return at == own.begin() ? "it is velarion-container itself"
                           : "it is a program that started velarion-container";
}

// What still holds the port, and why where it is known, one part per
// holder; then what this kill did end.
std::string still_held_message(std::uint16_t port, const PortSockets& now,
                               const std::map<std::uint32_t, std::string>& refusals,
                               const std::vector<EndedProcess>& ended, bool waited) {
  std::string parts;
  for (const auto& holder : now.holders) {
    if (!parts.empty()) {
      parts += "; ";
    }
    if (holder.pid == 0) {
      parts += unseen_holder(holder, now.unreadable);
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
  std::string message =
      fmt::format("Port {} is still held{}{} by {}", port, waited ? " after " : "",
                  waited ? seconds_text(k_kill_check_time_limit) : "", parts);
  // The processes that did end, which the port no longer names.
  std::vector<EndedProcess> gone;
  for (const auto& process : ended) {
    if (!holds(now.holders, process.pid)) {
      gone.push_back(process);
    }
  }
  if (!gone.empty()) {
    message += fmt::format("; ended by this kill: {}", ended_list(gone));
  }
  return message;
}

std::string ended_message(std::uint16_t port, const std::vector<EndedProcess>& ended) {
  if (ended.size() == 1) {
    return fmt::format("Successfully killed process '{}' (PID {}) locking port {}",
                       ended.front().process_name, ended.front().pid, port);
  }
  std::string names;
  for (const auto& process : ended) {
    names += fmt::format("{}'{}' (PID {})", names.empty() ? "" : ", ", process.process_name,
                         process.pid);
  }
  return fmt::format("Successfully killed {} processes locking port {}: {}", ended.size(), port,
                     names);
}

// What took the port again, and what started it.
std::string taken_again_message(std::uint16_t port, const PortReport& again) {
  const auto named = std::find_if(again.holders.begin(), again.holders.end(),
                                  [](const PortHolder& holder) { return holder.pid != 0; });
  if (named == again.holders.end()) {
    return fmt::format("Port {} was freed, then taken again by {}", port,
                       again.holders.empty()
                           ? std::string("a listener whose holder cannot be told")
                           : unseen_holder(again.holders.front(), again.unreadable));
  }
  std::string message =
      fmt::format("Port {} was freed, then taken again by {}", port, holder_label(*named));
  if (const auto parent = parent_process(named->pid)) {
    message += fmt::format(", started by {}", holder_label(*parent));
  }
  return message;
}

// Watches a port that was just freed for k_kill_watch_time: what took it
// again, or nothing.
Result<std::optional<std::string>> watch_freed_port(std::uint16_t port) {
  const auto until = Clock::now() + k_kill_watch_time;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(k_watch_interval);
    if (!port_has_listener(port).value_or(false)) {
      continue;
    }
    // What took it is named by its process; the engine is not asked again.
    TRY_ASSIGN(const PortLook again,
               look_at_port(port, LookAt{.every_process = true, .ask_engine = false}));
    if (!again.report.records.empty()) {
      return std::optional<std::string>(taken_again_message(port, again.report));
    }
  }
  return std::optional<std::string>();
}

}  // namespace

Result<KillResult> free_port(std::uint16_t port, const KillGuard& guard) {
  TRY_ASSIGN(PortLook look, look_at_port(port, LookAt{.every_process = true, .keep_pins = true}));
  const PortReport& report = look.report;
  if (report.records.empty() && !report.container) {
    std::string message = fmt::format("Port {} is not in use by any listening process.", port);
    if (!report.engine_silence.empty()) {
      message += " " + report.engine_silence + ".";
    }
    return KillResult{port, 0, "", false, std::move(message)};
  }
  if (guard.expected_pid && !holds(report.holders, *guard.expected_pid)) {
    const std::string now =
        report.holders.empty()
            ? std::string("no process")
            : fmt::format("{} now", report.holders.front().pid == 0
                                        ? unseen_holder(report.holders.front(), report.unreadable)
                                        : holder_label(report.holders.front()));
    return fail(fmt::format("Port {} is no longer held by PID {}; it is held by {}", port,
                            *guard.expected_pid, now));
  }
  const std::vector<std::uint32_t> own = own_process_and_ancestors_here();
  for (const auto& holder : report.holders) {
    if (holder.pid == 0) {
      continue;
    }
    if (const std::string reason = spared_because(holder.pid, guard, own); !reason.empty()) {
      return fail(fmt::format("Refusing to end {}: {}", holder_label(holder), reason));
    }
  }

  // Holders that the container's stop ends: its own processes, or its
  // engine's forwarders.
  const std::optional<ContainerSummary>& container = report.container;
  const auto behind_container = [&](const PortHolder& holder) {
    if (!container) {
      return false;
    }
    return report.container_inside
               ? !holder.container_id.empty() && holder.container_id.starts_with(container->id)
               : is_port_forwarder(holder.process_name);
  };
  // A forwarder is a container's only when the engine says which: while it
  // does not answer, the forwarder is neither ended nor taken for no container.
  if (!container && !report.engine_silence.empty()) {
    for (const auto& holder : report.holders) {
      if (is_port_forwarder(holder.process_name)) {
        return fail(fmt::format(
            "Port {} is held by {}, a container engine's port forwarder, and the container engine "
            "(docker) did not answer within {} to say which container publishes it; stop that "
            "container",
            port, holder_label(holder), time_amount(applied_time_limit(k_listing_time_limit))));
      }
    }
  }
  std::vector<std::size_t> to_end;
  bool unseen = false;
  for (std::size_t i = 0; i < report.holders.size(); ++i) {
    const PortHolder& holder = report.holders[i];
    if (holder.pid == 0) {
      unseen = true;
    } else if (!behind_container(holder)) {
      to_end.push_back(i);
    }
  }
  if (!container && to_end.empty()) {
    // PID 0 is never signalled; the message says why nothing here can end it.
    const PortHolder& holder = report.holders.front();
    if (holder.unseen == Unseen::hidden) {
      return fail(fmt::format("Failed to terminate PID 0: port {} is held by {}", port,
                              unseen_holder(holder, report.unreadable)));
    }
    return fail(fmt::format("Port {} is held by {}; it stayed so for {}", port,
                            unseen_holder(holder, report.unreadable),
                            seconds_text(k_ownerless_time_limit)));
  }

  std::vector<EndedProcess> ended;
  if (container) {
    TRY(stop_container(*container));
    for (const auto& holder : report.holders) {
      if (behind_container(holder)) {
        ended.push_back(EndedProcess{holder.pid, holder.process_name, "container_stopped"});
      }
    }
  }
  std::map<std::uint32_t, std::string> refusals;
  std::vector<const ProcessPin*> signalled;
  static const ProcessPin k_no_pin;
  for (const std::size_t i : to_end) {
    const PortHolder& holder = report.holders[i];
    const ProcessPin& pin = i < look.pins.size() ? look.pins[i] : k_no_pin;
    if (const auto ending = terminate_holder(holder, pin)) {
      const bool sent = *ending == Ending::signalled;
      ended.push_back(EndedProcess{holder.pid, holder.process_name, sent ? "killed" : "exited"});
      if (sent) {
        signalled.push_back(&pin);
      }
    } else {
      refusals.emplace(holder.pid, ending.error().message);
    }
  }
  const bool acted = container.has_value() || !ended.empty();
  // A holder that cannot be ended keeps the port: it is looked at once the
  // others are gone. Otherwise the port is looked at the moment the holders
  // are gone, and then every few milliseconds (a socket may outlive its
  // holders by a moment, or have others).
  const bool some_stay = unseen || !refusals.empty();
  const auto until = Clock::now() + k_kill_check_time_limit;
  wait_for_pinned(signalled, k_kill_check_time_limit);
  const bool free =
      acted && !some_stay ? wait_until_free(port, until) : !port_has_listener(port).value_or(true);
  if (!free) {
    TRY_ASSIGN(const PortSockets now, read_port_sockets(port, true));
    if (!now.records.empty()) {
      if (!acted && now.holders.size() == 1 && refusals.count(now.holders.front().pid) != 0) {
        // The one holder refused: the system's answer, as the report always gave it.
        return fail(refusals.begin()->second);
      }
      return fail(still_held_message(port, now, refusals, ended, acted && !some_stay));
    }
    // Freed between the last look and this one.
  }
  TRY_ASSIGN(const auto again, watch_freed_port(port));
  if (again) {
    return fail(*again);
  }

  const auto first = std::find_if(report.holders.begin(), report.holders.end(),
                                  [](const PortHolder& holder) { return holder.pid != 0; });
  const std::uint32_t first_pid = first == report.holders.end() ? 0 : first->pid;
  const std::string first_name = first == report.holders.end() ? "" : first->process_name;
  if (container) {
    return KillResult{port,
                      first_pid,
                      first_name,
                      true,
                      fmt::format("Stopped container '{}' ({}, {}) {} port {}; the port is free",
                                  container->name, container->id, container->image,
                                  report.container_inside ? "holding" : "publishing", port),
                      ended};
  }
  // The port is free: every holder has let it go, whether ended here or
  // already on its way out.
  std::string message = ended_message(port, ended);
  if (!report.engine_silence.empty()) {
    // A holder ran in a container the engine did not name: a restart
    // policy may bring it back.
    message += ". " + report.engine_silence + ".";
  }
  return KillResult{port, first_pid, first_name, true, std::move(message), ended};
}

Result<KillResult> kill_port_owner(std::uint16_t port) { return free_port(port, KillGuard{}); }

std::vector<std::uint32_t> own_process_and_ancestors() { return own_process_and_ancestors_here(); }

}  // namespace host_inspect
