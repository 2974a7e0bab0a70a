// The console reports of the commands: the core's records as the text that
// `ports`, `find`, `kill`, `containers`, `logs` and `restart` print, coloured
// when `colour` is on.
#pragma once

#include "host_inspect/containers.hpp"
#include "host_inspect/port_report.hpp"
#include "host_inspect/port_scanner.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

// The `ports` console report for an already scanned list.
std::string format_ports_report(const std::vector<host_inspect::ListeningPort>& ports, bool colour);

// The `find` report: the first record as before; below it the other holders
// (command lines cut to `columns` characters, 0 for no limit), the container,
// the owning user of a socket whose process cannot be seen, or, on a free
// port, its lingering sockets.
std::string format_find_report(const host_inspect::PortReport& report, bool colour,
                               std::size_t columns = 0);

// The `find` report of the first record alone.
std::string format_find_report(std::uint16_t port,
                               const std::optional<host_inspect::ListeningPort>& owner,
                               bool colour);

// What `find` says about a port with no listener that lies in a range that
// Windows excludes: the range, what reserves it and the usual ways out, as lines.
std::string format_port_exclusion(std::uint16_t port, const host_inspect::ReservedPortRange& range);

// The `kill` report: the outcome's message, green on success, yellow otherwise.
std::string format_kill_report(const host_inspect::KillResult& result, bool colour);

// The `containers` console report.
std::string format_containers_report(const std::vector<host_inspect::ContainerSummary>& containers,
                                     bool colour);

// Its pieces, which `containers -w` shares: the heading (a blank line before
// it, a line feed after) and one container's line, without its line feed.
std::string format_containers_heading(std::size_t count, bool colour);
std::string format_container_line(const host_inspect::ContainerSummary& container, bool colour);

// The `logs` console report: a title naming the container and tail, then the
// log text unchanged.
std::string format_logs_report(std::string_view id_or_name, std::uint64_t tail,
                               std::string_view log_text, bool colour);

// The `restart` console report for the success message of a restart.
std::string format_restart_report(std::string_view message, bool colour);

}  // namespace studio
