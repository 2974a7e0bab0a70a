// Freeing one TCP port: every process that holds one of its listening
// sockets is ended (or the container behind it is stopped), the port is
// checked until it is free, and then watched a moment for a process that
// takes it again.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host_inspect {

// How long `kill` waits, after ending the holders, for the port to be free.
inline constexpr std::chrono::milliseconds k_kill_check_time_limit{3000};

// How long `kill` keeps looking at a port it has freed, for a process that
// takes it again at once (a supervisor, a restart policy).
inline constexpr std::chrono::milliseconds k_kill_watch_time{300};

// What a front end allows a kill to do.
struct KillGuard {
  // When set, act only while this PID still holds the port or a container
  // that this PID forwards for publishes it (what the user saw); otherwise
  // the outcome says what holds the port now.
  std::optional<std::uint32_t> expected_pid;
  // Processes never ended besides this program and its ancestors, which no
  // kill ever ends; a port they hold is refused with `spared_reason` (which
  // also says why for this program and its ancestors, when given).
  std::vector<std::uint32_t> spared_pids;
  std::string spared_reason;
};

// Frees `port`: stops the container whose processes hold it or that
// publishes it (`docker stop`), else ends every holder through the pin taken
// when it was proved one; then waits for the port to be free, up to
// k_kill_check_time_limit, and watches it for k_kill_watch_time. A free port
// is a result with success false; success means the port was freed and
// stayed free. A port still held at the end, taken again, or one that
// cannot be acted on is an error naming what holds it and why.
[[nodiscard]] Result<KillResult> free_port(std::uint16_t port, const KillGuard& guard);

// free_port with no guard: what `kill PORT` does.
[[nodiscard]] Result<KillResult> kill_port_owner(std::uint16_t port);

// This process and its ancestors, nearest first, as far as they can be read.
std::vector<std::uint32_t> own_process_and_ancestors();

}  // namespace host_inspect
