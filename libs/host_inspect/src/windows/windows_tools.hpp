// What the Windows tools print and how they are run: the parsers of
// `tasklist /FO CSV /NH`, `netstat -ano` and `netsh ... show
// excludedportrange` output, and the port source, the port exclusions and
// the termination built on running those tools and `taskkill`. Portable, so they
// are tested on every platform from fixtures and stand-in tools; only Windows
// uses them for real.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace host_inspect {

// PID to image name, from `tasklist /FO CSV /NH` output; a PID listed twice
// keeps its last name.
using ProcessNameTable = std::unordered_map<std::uint32_t, std::string>;
ProcessNameTable parse_task_list(std::string_view text);

// The listening TCP rows of `netstat -ano` output, in printed order, named
// from `names` ("Unknown" for a PID it lacks). A row listens when its state
// is "LISTENING" or its foreign address is 0.0.0.0:0 or [::]:0, so that the
// state words of every language are understood.
std::vector<ListeningPort> parse_netstat(std::string_view text, const ProcessNameTable& names);

// The TCP rows of `netstat -ano` output on local port `port` that do not
// listen (TIME_WAIT, ESTABLISHED, CLOSE_WAIT …), in printed order, each with
// its address and its state word as printed (the time a TIME_WAIT row has
// left is not printed: 0).
std::vector<LingeringSocket> parse_netstat_lingering(std::string_view text, std::uint16_t port);

// Whether `netstat -ano` output holds any TCP or UDP row at all.
bool netstat_has_rows(std::string_view text);

// What a Windows tool printed, as UTF-8: unchanged when it is valid UTF-8,
// else read in the console's OEM code page (on other systems, UTF-8 with
// U+FFFD for what is invalid).
std::string decode_tool_text(std::string_view bytes);

// The names that `tasklist /FO CSV /NH` gives; empty when it cannot be run
// or prints nothing usable.
ProcessNameTable names_from_task_list();

// The listening sockets that `netstat -ano` lists, named from `names`; a
// start failure is the error, and so is a netstat that exits with an error
// and lists no row ("netstat -ano failed with exit status 1: …").
[[nodiscard]] Result<std::vector<ListeningPort>> read_netstat_sockets(
    const ProcessNameTable& names);

// The sockets of `port` that `netstat -ano` lists and that do not listen;
// empty when it cannot be run or fails.
std::vector<LingeringSocket> read_netstat_lingering(std::uint16_t port);

// `tasklist /FO CSV /NH` for names (any failure leaves every name
// "Unknown"), then `netstat -ano` for the sockets (a start failure is the error).
[[nodiscard]] Result<std::vector<ListeningPort>> read_sockets_with_windows_tools();

// A range of TCP ports that Windows keeps from being bound (`netsh interface
// ipv4|ipv6 show excludedportrange protocol=tcp`): Hyper-V and WinNAT reserve
// such ranges for themselves; an administered one ("*") was added by hand or
// by an installer and stays across restarts.
struct ExcludedPortRange {
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  bool administered = false;
  bool operator==(const ExcludedPortRange&) const = default;
};

// The ranges of `netsh … show excludedportrange` output, in printed order:
// each line of a start port, an end port not below it and an optional "*".
// Headings in any language are skipped.
std::vector<ExcludedPortRange> parse_excluded_port_ranges(std::string_view text);

// Runs `netsh interface ipv4 show excludedportrange protocol=tcp`, then the
// same for ipv6, and gives the first range that holds `port`; nothing when
// none does or netsh cannot be run.
std::optional<ReservedPortRange> find_port_exclusion(std::uint16_t port);

// `taskkill /F /PID n`, its output discarded; a start failure is the system's
// message, a non-zero exit "Failed to terminate PID {}".
[[nodiscard]] Result<void> terminate_with_taskkill(std::uint32_t pid);

}  // namespace host_inspect
