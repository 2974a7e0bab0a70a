#include "host_inspect/port_report.hpp"

#include "host_inspect/containers.hpp"
#include "host_inspect/port_scanner.hpp"
#include "host_inspect/process.hpp"
#include "ports/port_inspection.hpp"
#include "processes/child_control.hpp"
#include "sockets/port_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace host_inspect {

namespace {

// How long the container client may take to say whether a container
// publishes a port that nothing listens on.
constexpr std::chrono::milliseconds k_guess_time_limit{3000};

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
  PublisherLookup publisher;
  if (forwarded) {
    publisher = find_publishing_container(port, k_listing_time_limit);
  } else if (report.records.empty() && port != 0) {
    publisher = find_publishing_container(port, k_guess_time_limit);
  }
  report.container = std::move(publisher.container);
  if (publisher.unanswered_within) {
    report.engine_silence = engine_silence_note(port, *publisher.unanswered_within);
  }
  if (report.records.empty() && port != 0) {
    report.lingering = read_lingering_sockets(port);
    report.reserved = read_reserved_range(port);
  }
  return report;
}

std::string engine_silence_note(std::uint16_t port, std::chrono::milliseconds limit) {
  return fmt::format(
      "The container engine (docker) did not answer within {}, so a container may still publish "
      "port {}",
      time_amount(limit), port);
}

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

std::string holder_user_label(const PortHolder& holder) {
  if (!holder.user.empty()) {
    return "user " + holder.user;
  }
  return holder.uid ? fmt::format("uid {}", *holder.uid) : std::string();
}

}  // namespace host_inspect
