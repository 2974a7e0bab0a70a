#include "host_inspect/port_report.hpp"

#include "host_inspect/containers.hpp"
#include "host_inspect/port_scanner.hpp"
#include "host_inspect/process.hpp"
#include "ports/port_inspection.hpp"
#include "processes/child_control.hpp"
#include "sockets/port_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <thread>

namespace host_inspect {

namespace {

using Clock = std::chrono::steady_clock;

// How long the container client may take to say whether a container
// publishes a port that nothing listens on.
constexpr std::chrono::milliseconds k_guess_time_limit{3000};

// The first look again at a socket between owners comes this soon; each
// later one waits twice as long, up to the last interval.
constexpr std::chrono::milliseconds k_first_look_again{2};
constexpr std::chrono::milliseconds k_last_look_again{100};

// The first record's owner first, then the rest by PID (as they come); the
// pins go with their holders.
void put_owner_first(PortLook& look) {
  PortReport& report = look.report;
  if (report.records.empty()) {
    return;
  }
  const std::uint32_t owner = report.records.front().pid;
  const auto at = std::find_if(report.holders.begin(), report.holders.end(),
                               [owner](const PortHolder& holder) { return holder.pid == owner; });
  if (at == report.holders.end()) {
    return;
  }
  const auto index = at - report.holders.begin();
  std::rotate(report.holders.begin(), at, at + 1);
  if (static_cast<std::size_t>(index) < look.pins.size()) {
    std::rotate(look.pins.begin(), look.pins.begin() + index, look.pins.begin() + index + 1);
  }
}

// The container behind the port, when one is: the one whose cgroup a holder
// runs in, else the one that publishes the port where a forwarder holds it
// (or nothing listens).
void find_container(PortReport& report) {
  // Both questions of the client together wait one limit at most.
  const ChildDeadline deadline(k_listing_time_limit);
  std::vector<std::string> ids;
  const PortHolder* inside = nullptr;
  for (const auto& holder : report.holders) {
    if (!holder.container_id.empty() &&
        std::find(ids.begin(), ids.end(), holder.container_id) == ids.end()) {
      ids.push_back(holder.container_id);
      inside = inside != nullptr ? inside : &holder;
    }
  }
  if (!ids.empty()) {
    ContainerLookup by_id = find_container_by_id(ids, k_listing_time_limit);
    if (by_id.unanswered_within) {
      // The cgroup names a container the engine did not say more of; a
      // later question would find no time left.
      report.engine_silence =
          engine_silence_inside_note(inside->pid, inside->container_id, *by_id.unanswered_within);
      return;
    }
    report.container = std::move(by_id.container);
    report.container_inside = report.container.has_value();
    if (report.container) {
      return;
    }
  }
  const bool forwarded =
      std::any_of(report.holders.begin(), report.holders.end(),
                  [](const PortHolder& holder) { return is_port_forwarder(holder.process_name); });
  // The container client costs tens of milliseconds: asked only when a
  // container may be behind the port. A forwarder that holds it may say one
  // is; on a free port the engine may forward without a listener of its
  // own, a guess that is given a short limit, so that a stalled client never
  // holds up the answer for long. Port 0 names no port: nothing publishes
  // it, and sockets not yet bound have it.
  ContainerLookup publisher;
  if (forwarded) {
    publisher = find_publishing_container(report.port, k_listing_time_limit);
  } else if (report.records.empty() && report.port != 0) {
    publisher = find_publishing_container(report.port, k_guess_time_limit);
  }
  report.container = std::move(publisher.container);
  if (publisher.unanswered_within) {
    report.engine_silence = engine_silence_note(report.port, *publisher.unanswered_within);
  }
}

// The port's other sockets, each with what a new socket on its address meets.
std::vector<LingeringSocket> lingering_with_probes(std::uint16_t port) {
  std::vector<LingeringSocket> sockets = read_lingering_sockets(port);
  std::map<std::string, BindProbe> probes;
  for (auto& socket : sockets) {
    auto known = probes.find(socket.local_addr);
    if (known == probes.end()) {
      known = probes.emplace(socket.local_addr, probe_bind(socket.local_addr)).first;
    }
    socket.probe = known->second;
  }
  return sockets;
}

std::string seconds_phrase(const LingeringSocket& socket) {
  return socket.seconds_left != 0 ? fmt::format("for up to {} s more", socket.seconds_left)
                                  : std::string("until the system drops it");
}

}  // namespace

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
  TRY_ASSIGN(PortLook look, look_at_port(port, LookAt{}));
  return std::move(look.report);
}

Result<PortLook> look_at_port(std::uint16_t port, LookAt what) {
  // A socket between owners is looked at again until it has one, is gone,
  // or the limit passes.
  const auto until = Clock::now() + k_ownerless_time_limit;
  auto interval = k_first_look_again;
  PortSockets sockets;
  for (;;) {
    TRY_ASSIGN(sockets, read_port_sockets(port, what.every_process, what.keep_pins));
    if (!sockets.between_owners || Clock::now() >= until) {
      break;
    }
    std::this_thread::sleep_for(interval);
    interval = std::min(interval * 2, k_last_look_again);
  }
  PortLook look;
  PortReport& report = look.report;
  report.port = port;
  report.records = std::move(sockets.records);
  sort_and_deduplicate(report.records);
  report.holders = std::move(sockets.holders);
  report.unreadable = std::move(sockets.unreadable);
  look.pins = std::move(sockets.pins);
  put_owner_first(look);
  if (what.ask_engine) {
    find_container(report);
  }
  if (report.records.empty() && port != 0) {
    report.lingering = lingering_with_probes(port);
    report.reserved = read_reserved_range(port);
  }
  return look;
}

std::string unseen_holder(const PortHolder& holder, const std::vector<PortHolder>& unreadable) {
  switch (holder.unseen) {
    case Unseen::between_owners: {
      std::string text =
          "no process: its listening socket is closing, or being passed between processes (sent "
          "over a UNIX socket and not yet received)";
      if (!unreadable.empty()) {
        std::string names;
        for (const auto& process : unreadable) {
          names += fmt::format("{}PID {} ({})", names.empty() ? "" : ", ", process.pid,
                               process.process_name);
        }
        text += fmt::format(", unless one of {} holds it, whose descriptors cannot be read", names);
      }
      return text;
    }
    case Unseen::not_found:
      return "no process this user can see: its listening socket is closing, being passed "
             "between processes, or held by another user's process; run as root to see every "
             "process";
    case Unseen::hidden:
      break;
  }
  if (!holder.user.empty()) {
    return holder.user == "root"
               ? std::string("a process of user root that this user cannot see; run as root")
               : fmt::format("a process of user {} that this user cannot see; run as {} or as root",
                             holder.user, holder.user);
  }
  if (holder.uid) {
    return fmt::format("a process of uid {} that this user cannot see; run as that user or as root",
                       *holder.uid);
  }
  return "a process that this user cannot see; run as root";
}

std::string engine_silence_note(std::uint16_t port, std::chrono::milliseconds limit) {
  return fmt::format(
      "The container engine (docker) did not answer within {}, so a container may still publish "
      "port {}",
      time_amount(limit), port);
}

std::string engine_silence_inside_note(std::uint32_t pid, std::string_view container_id,
                                       std::chrono::milliseconds limit) {
  constexpr std::size_t k_short_id = 12;
  return fmt::format(
      "PID {} runs in container {} (so its cgroup says), and the container engine (docker) did "
      "not answer within {} to name it",
      pid, container_id.substr(0, k_short_id), time_amount(limit));
}

std::string describe_lingering(const LingeringSocket& socket) {
  if (socket.state == "TIME_WAIT") {
    switch (socket.probe) {
      case BindProbe::any_server:
        return "a closed connection the system keeps a while; a new server can listen now";
      case BindProbe::with_reuse:
        return fmt::format(
            "a server that sets SO_REUSEADDR can listen now; one without it gets EADDRINUSE {}",
            seconds_phrase(socket));
      case BindProbe::no_server:
        return fmt::format(
            "no server can listen {}, SO_REUSEADDR or not (the socket that left it did not set "
            "it)",
            seconds_phrase(socket));
      case BindProbe::not_tried:
        break;
    }
    return fmt::format("a closed connection the system keeps {}", seconds_phrase(socket));
  }
  if (socket.state == "BOUND") {
    switch (socket.probe) {
      case BindProbe::any_server:
        return "a socket bound and not listening; a new server can listen now";
      case BindProbe::with_reuse:
        return "a server that sets SO_REUSEADDR can listen now (the bound socket set it too); one "
               "without it gets EADDRINUSE until that socket is closed";
      case BindProbe::no_server:
        return "no server can listen until that socket is closed";
      case BindProbe::not_tried:
        break;
    }
    return "a socket bound and not listening: a new server gets EADDRINUSE until it is closed, "
           "unless both set SO_REUSEADDR";
  }
  switch (socket.probe) {
    case BindProbe::any_server:
      return "a connection still open on the port; a new server can listen now";
    case BindProbe::with_reuse:
      return "a connection still open on the port: a server that sets SO_REUSEADDR can listen "
             "now; one without it gets EADDRINUSE until the connection closes";
    case BindProbe::no_server:
      return "a connection still open on the port: no server can listen until the connection "
             "closes";
    case BindProbe::not_tried:
      break;
  }
  return "a connection still open on the port: a new server may get EADDRINUSE until it closes";
}

std::string holder_user_label(const PortHolder& holder) {
  if (!holder.user.empty()) {
    return "user " + holder.user;
  }
  return holder.uid ? fmt::format("uid {}", *holder.uid) : std::string();
}

}  // namespace host_inspect
