// Which TCP ports are listening and which process owns each: the scan, the
// parsers of the Windows tools' output, and the `ports` report.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace host_inspect {

// Listening TCP sockets sorted by port (ties in the order the system listed
// them), with neighbours of equal port and PID merged. Fails only when the
// system's socket table cannot be read at all.
[[nodiscard]] Result<std::vector<ListeningPort>> scan_listening_ports();

// Stable sort by port, then drop each record whose port and PID equal those of
// the record kept just before it.
void sort_and_deduplicate(std::vector<ListeningPort>& ports);

// PID to image name, from `tasklist /FO CSV /NH` output; a PID listed twice
// keeps its last name.
using ProcessNameTable = std::unordered_map<std::uint32_t, std::string>;
ProcessNameTable parse_task_list(std::string_view text);

// The listening TCP rows of `netstat -ano` output, in printed order, named
// from `names` ("Unknown" for a PID it lacks).
std::vector<ListeningPort> parse_netstat(std::string_view text, const ProcessNameTable& names);

// The `ports` console report for an already scanned list.
std::string format_ports_report(const std::vector<ListeningPort>& ports, bool colour);

}  // namespace host_inspect
