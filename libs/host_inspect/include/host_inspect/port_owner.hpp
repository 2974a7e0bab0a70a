// Who holds one TCP port, and freeing it: every process that holds one of
// its listening sockets is ended (or the container that publishes it is
// stopped), and the port is checked until it is free; with the `find` and
// `kill` reports.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host_inspect {

// How long `kill` waits, after ending the holders, for the port to be free.
inline constexpr std::chrono::milliseconds k_kill_check_time_limit{3000};

// Names of the processes through which a container engine publishes a
// port; a port held by one of them belongs to a container, and the process
// itself is never ended.
bool is_port_forwarder(std::string_view process_name);

// Whether a `docker ps` ports column ("0.0.0.0:8080->80/tcp, [::]:8080->80/tcp",
// ranges such as "0.0.0.0:8000-8002->8000-8002/tcp") publishes TCP `port`
// on the host.
bool publishes_tcp_port(std::string_view ports_column, std::uint16_t port);

// The first listening record for `port` in scan order (the earliest listed
// socket), or nothing when the port is free. Fails only when the scan fails.
[[nodiscard]] Result<std::optional<ListeningPort>> lookup_port_owner(std::uint16_t port);

// The whole report of one port: its listening records, its holders (the
// owners and the descendants that inherited their sockets, as cheap to find
// as the owner alone), the container that publishes it and, when nothing
// listens, its lingering sockets. The container client is asked only when a
// holder is a port forwarder or nothing listens. Fails only when the scan
// fails. free_port looks for holders among every process.
[[nodiscard]] Result<PortReport> inspect_port(std::uint16_t port);

// What a front end allows a kill to do.
struct KillGuard {
  // When set, act only while this PID still holds the port or a container
  // that this PID forwards for publishes it (what the user saw); otherwise
  // the outcome says what holds the port now.
  std::optional<std::uint32_t> expected_pid;
  // Processes never ended (the front end itself, the program that started
  // it); a port they hold is refused with `spared_reason`.
  std::vector<std::uint32_t> spared_pids;
  std::string spared_reason;
};

// Frees `port`: stops the container that publishes it (`docker stop`), else
// ends every holder through a process handle; then waits for the port to be
// free, up to k_kill_check_time_limit. A free port is a result with success
// false; success means the port was freed. A port still held at the end (or
// one that cannot be acted on) is an error naming what holds it and why.
[[nodiscard]] Result<KillResult> free_port(std::uint16_t port, const KillGuard& guard);

// free_port with no guard: what `kill PORT` does.
[[nodiscard]] Result<KillResult> kill_port_owner(std::uint16_t port);

// This process and its ancestors, nearest first, as far as they can be read.
std::vector<std::uint32_t> own_process_and_ancestors();

// What a lingering socket means for a new server on its port, one sentence.
std::string describe_lingering(const LingeringSocket& socket);

// "user postgres", or "uid 1234" where the name cannot be read; empty when
// neither is known.
std::string holder_user_label(const PortHolder& holder);

}  // namespace host_inspect
