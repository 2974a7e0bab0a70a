// Who holds one TCP port, and terminating that process so the port can be
// bound again; with the `find` and `kill` reports.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace host_inspect {

// The first listening record for `port` in scan order (the earliest listed
// socket), or nothing when the port is free. Fails only when the scan fails.
[[nodiscard]] Result<std::optional<ListeningPort>> lookup_port_owner(std::uint16_t port);

// Looks the port up afresh and forcibly terminates its owner. A free port is
// a result with success false; a refused termination is the error
// "Failed to terminate PID {}".
[[nodiscard]] Result<KillResult> kill_port_owner(std::uint16_t port);

// The `find` report: the port is free, or who holds it and how to free it.
std::string format_find_report(std::uint16_t port, const std::optional<ListeningPort>& owner,
                               bool colour);

// The `kill` report: the outcome's message, green on success, yellow otherwise.
std::string format_kill_report(const KillResult& result, bool colour);

}  // namespace host_inspect
