// The `--json` forms of the console commands: one compact JSON document per
// run, in the forms the Web HUD's API writes where it has one, ended by a
// line feed.
#pragma once

#include "host_inspect/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

// `ports`: what GET /api/ports answers.
std::string ports_json(const std::vector<host_inspect::ListeningPort>& ports);

// `containers`: what GET /api/containers answers.
std::string containers_json(const std::vector<host_inspect::ContainerSummary>& containers);

// `find` and GET /api/port/PORT: the port's whole report, compact, without a
// line feed: its listening records, every holder (PID, name, uid, user,
// command line), the container that publishes it (or null), its lingering
// sockets and "diagnosis", one sentence per lingering socket on what it
// means for a new server (empty while something listens).
std::string port_report_json(const host_inspect::PortReport& report);

// `kill`: the KillResult in record order, as POST /api/kill answers, then
// "ended": every process the kill ended, each {"pid","process_name","how"}
// ("killed", "exited" by itself first, or "container_stopped").
std::string kill_json(const host_inspect::KillResult& result);

// `logs`: {"id_or_name":…,"tail":…,"logs":…}, the log text as the report shows it.
std::string logs_json(std::string_view id_or_name, std::uint64_t tail, std::string_view log_text);

// `restart`: {"message":…,"success":true}, as POST /api/restart answers.
std::string restart_json(std::string_view message);

// One port of `wait`: its listener, or nothing when it was waited for to be free.
struct WaitedPort {
  std::uint16_t port = 0;
  std::optional<host_inspect::ListeningPort> holder;
};

// `wait`: for each port its listener as GET /api/find/PORT answers, or
// {"port":P,"free":true} when it was waited for to be free; one port gives
// its object, several an array of them in the order asked for.
std::string wait_json(const std::vector<WaitedPort>& ports);

}  // namespace studio
