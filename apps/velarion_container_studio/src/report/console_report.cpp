/*
 * Turns records about ports, containers, kills, logs and restarts into console text. The functions
 * return strings and print nothing. The find report is built in two layers: the overload for one
 * port and owner writes the main block, and the PortReport overload adds lines on containers,
 * lingering sockets, reserved ranges and further holders below it, cutting the kill hint out again
 * where it would not help. The containers report is put together from a heading function and a
 * line function that can also be called alone.
 */
#include "report/console_report.hpp"

#include "host_inspect/text.hpp"
#include "terminal/cell_width.hpp"
#include "terminal/colour.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

namespace studio {

using host_inspect::ContainerSummary;
using host_inspect::describe_lingering;
using host_inspect::KillResult;
using host_inspect::LingeringSocket;
using host_inspect::ListeningPort;
using host_inspect::pad_right;
using host_inspect::PortHolder;
using host_inspect::PortReport;

namespace {

// Lines of text cut to `columns` cells of the screen, the last one an
// ellipsis; whole for 0.
std::string fit(std::string text, std::size_t columns) {
  return columns == 0 ? text : fit_to_cells(text, columns);
}

// How much a probe's finding keeps a new server out: the line of a state
// says what its most restrictive socket means.
int strictness(host_inspect::BindProbe probe) {
  // Only the order of these numbers matters. An untried probe ranks above any_server, so one
  // unknown socket keeps the line from promising that any server can bind, yet it gives way to a
  // restriction that was found.
  switch (probe) {
    case host_inspect::BindProbe::any_server:
      return 0;
    case host_inspect::BindProbe::not_tried:
      return 1;
    case host_inspect::BindProbe::with_reuse:
      return 2;
    case host_inspect::BindProbe::no_server:
      return 3;
  }
  return 1;
}

std::string lingering_lines(const std::vector<LingeringSocket>& sockets) {
  // One line per state: how many, and what the longest-lived of the most
  // restrictive ones means.
  std::map<std::string, std::pair<std::size_t, LingeringSocket>> states;
  for (const auto& socket : sockets) {
    // A new state starts at count 0 with a copy of this socket, so the increment below counts the
    // first socket and the later ones alike.
    auto [at, first] = states.try_emplace(socket.state, 0, socket);
    auto& [count, worst] = at->second;
    ++count;
    if (!first) {
      // Only the time and the probe are merged; the other fields stay those of the first socket
      // seen in this state. Two TIME_WAIT sockets with 10 and 40 seconds left give one line that
      // goes by 40.
      worst.seconds_left = std::max(worst.seconds_left, socket.seconds_left);
      if (strictness(socket.probe) > strictness(worst.probe)) {
        worst.probe = socket.probe;
      }
    }
  }
  std::string out;
  // The map is sorted by state name, so the order of the lines does not depend on the order in
  // which the sockets were listed.
  for (const auto& [state, entry] : states) {
    const auto& [count, worst] = entry;
    const std::string noun = count == 1 ? "socket" : "sockets";
    out += state == "BOUND"
               ? fmt::format("  {} {} bound, not listening: {}\n", count, noun,
                             describe_lingering(worst))
               : fmt::format("  {} {} in {}: {}\n", count, noun, state, describe_lingering(worst));
  }
  return out;
}

// The line on a listening socket that no process can be named for.
std::string unseen_line(const PortHolder& holder, const std::vector<PortHolder>& unreadable) {
  // Only a hidden process can be shown by running as someone else, so only that case goes on to
  // the advice below; the other two return here.
  switch (holder.unseen) {
    case host_inspect::Unseen::between_owners:
    case host_inspect::Unseen::not_found:
      return fmt::format("  Held by {}\n", host_inspect::unseen_holder(holder, unreadable));
    case host_inspect::Unseen::hidden:
      break;
  }
  const std::string user = host_inspect::holder_user_label(holder);
  // Picks the accounts to suggest: an owner alice gives "alice or as root", root gives "root", a
  // uid without a name gives "that user or as root", and an unknown owner leaves "root".
  std::string run_as = "root";
  if (!holder.user.empty() && holder.user != "root") {
    run_as = fmt::format("{} or as root", holder.user);
  } else if (holder.user.empty() && holder.uid) {
    run_as = "that user or as root";
  }
  return fmt::format(
      "  Owned by {}: its process is hidden from this user; running as {} shows and ends it\n",
      user.empty() ? "another user" : user, run_as);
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
  // The widths 8, 8, 24 and 8 must match those given to append_column below, or the rows drift
  // from their headings. The address comes last and needs no padding.
  out += fmt::format("{} {} {} {} LOCAL ADDRESS\n", pad_right("PROTO", 8), pad_right("PORT", 8),
                     pad_right("PROCESS NAME", 24), pad_right("PID", 8));
  append_painted(out, colour, k_dimmed, std::string(70, '-'));
  out += '\n';
  // format_to_n reports the length of the full text even when the buffer cuts it short, so the
  // views built from that size stay inside the buffer only while the text fits in 16 characters;
  // ":65535" takes 6. The port and the PID share the buffer, so each must be appended before the
  // next is formatted.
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
  // The PortReport overload searches for the opening words of this sentence to remove the hint, so
  // a change of wording has to be made in both places.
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
    // A holder inside the container, or the engine's forwarder of a port it publishes.
    const auto& container = *report.container;
    const bool inside = report.container_inside;
    extra +=
        fmt::format("  {} container {} ({}, {})\n", inside ? "Runs in" : "Published by",
                    paint(colour, k_bold_green, container.name), container.id, container.image);
    extra += fmt::format(
        "  `velarion-container kill {}` {}, as `docker stop {}` does{}\n", port,
        inside ? "stops the container" : "stops it", container.name,
        inside ? " (a restart policy does not undo that)" : "; its port forwarder is never ended");
  }
  if (!report.engine_silence.empty()) {
    extra += "  " + report.engine_silence + "\n";
  }
  // Without a listening record the port is reported as free, but lingering sockets or an excluded
  // range can still keep a server out, so they follow that message. With nothing to add, the main
  // block is returned as it is.
  if (report.records.empty()) {
    out = format_find_report(port, std::nullopt, colour);
    extra += lingering_lines(report.lingering);
    if (report.reserved) {
      extra += format_port_exclusion(port, *report.reserved);
    }
    return extra.empty() ? out : out + extra + "\n";
  }
  // Only the first record gets the full block; other processes are told from the list of holders
  // below.
  const ListeningPort& first = report.records.front();
  // The kill hint only where `kill` can free the port: every socket has a
  // holder it can end, or a container is behind the port.
  const bool can_end =
      report.container || std::none_of(report.holders.begin(), report.holders.end(),
                                       [](const PortHolder& holder) { return holder.pid == 0; });
  out = format_find_report(port, first, colour);
  if (!can_end) {
    // The match starts at the blank line before the hint, so the resize drops the hint with its
    // command and leaves the Protocol line last. The words must be present: without a match rfind
    // gives npos, and resize throws.
    out.resize(out.rfind("\nTo kill this process"));
    out += "\n";
  }
  for (const auto& holder : report.holders) {
    // A PID of 0 means that no process is known for the socket. This test comes before the
    // comparison with the first record, or a first record that also has PID 0 would silence the
    // line.
    if (holder.pid == 0) {
      extra += unseen_line(holder, report.unreadable);
      continue;
    }
    if (holder.pid == first.pid) {
      continue;
    }
    std::string line = fmt::format("  Also held by: PID {} ({})", holder.pid, holder.process_name);
    if (!holder.command_line.empty()) {
      line += " " + holder.command_line;
    }
    // The line carries no colour codes, so the cut cannot split one, and the line feed is added
    // afterwards so that it is not cut off.
    extra += fit(std::move(line), columns) + "\n";
  }
  return extra.empty() ? out : out + extra + "\n";
}

std::string format_kill_report(const KillResult& result, bool colour) {
  return fmt::format("\n{}\n",
                     paint(colour, result.success ? k_bold_green : k_yellow, result.message));
}

std::string format_containers_report(const std::vector<ContainerSummary>& containers, bool colour) {
  // An empty list does not tell why it is empty, so the message names both possible reasons.
  if (containers.empty()) {
    return paint(colour, k_yellow,
                 "No running containers found (or Docker daemon is not active).") +
           "\n";
  }
  std::string out = format_containers_heading(containers.size(), colour);
  for (const auto& container : containers) {
    out += format_container_line(container, colour) + '\n';
  }
  out += '\n';
  return out;
}

std::string format_containers_heading(std::size_t count, bool colour) {
  return fmt::format(
      "\n{}\n", paint(colour, k_bold_cyan, fmt::format("--- RUNNING CONTAINERS ({}) ---", count)));
}

std::string format_container_line(const ContainerSummary& container, bool colour) {
  return fmt::format("{} [{}] {} -> Ports: {}", paint(colour, k_bold_green, container.name),
                     paint(colour, k_yellow, container.id), paint(colour, k_white, container.image),
                     paint(colour, k_cyan, container.ports));
}

std::string format_logs_report(std::string_view id_or_name, std::uint64_t tail,
                               std::string_view log_text, bool colour) {
  return fmt::format(
      "\n{}\n{}\n\n",
      paint(colour, k_bold_cyan, fmt::format("--- LOGS FOR '{}' (TAIL {}) ---", id_or_name, tail)),
      log_text);
}

std::string format_restart_report(std::string_view message, bool colour) {
  return fmt::format("\n{}\n\n", paint(colour, k_bold_green, message));
}

std::string format_port_exclusion(std::uint16_t port,
                                  const host_inspect::ReservedPortRange& range) {
  std::string text = fmt::format(
      "  But Windows excludes it from use: it lies in the excluded {} range {}-{},\n"
      "  so a server cannot bind it.\n",
      range.family, range.start, range.end);
  if (range.administered) {
    // The delete command takes a start and a count instead of an end. Both ends belong to the
    // range, hence the + 1: 50000-50099 gives numberofports=100.
    text += fmt::format(
        "  Reserved by: an administered exclusion (*), added by an administrator or an\n"
        "  installer with `netsh int {0} add excludedportrange`.\n"
        "  Ways out: use a port outside {1}-{2}, or, as administrator, remove the range:\n"
        "    netsh int {0} delete excludedportrange protocol=tcp startport={1} "
        "numberofports={3}\n",
        range.family == "IPv4" ? "ipv4" : "ipv6", range.start, range.end,
        range.end - range.start + 1);
  } else {
    text += fmt::format(
        "  Reserved by: Windows, for Hyper-V or WinNAT (Docker Desktop, WSL 2, Windows\n"
        "  Sandbox), which take ranges of the dynamic ports when they start.\n"
        "  Ways out: use a port outside {}-{}; or, as administrator, restart WinNAT so\n"
        "  that it takes other ranges (net stop winnat, then net start winnat).\n",
        range.start, range.end);
    // The default range of 16384 ports from 49152 ends at 65535. A reserved port 3000 gets this
    // advice; 50000 does not, because the default range would still contain it.
    if (port < 49152) {
      // Below the default dynamic range: that range was moved down (an
      // update or an installer did), and the reservations came with it.
      text += fmt::format(
          "  Or give the dynamic ports back their default range above this port, where\n"
          "  the reservations are then taken:\n"
          "    netsh int {} set dynamic tcp start=49152 num=16384\n",
          range.family == "IPv4" ? "ipv4" : "ipv6");
    }
  }
  return text;
}

}  // namespace studio
