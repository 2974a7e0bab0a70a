// Running Docker containers, their logs and restarts, and the snapshot of
// ports and containers. Everything goes through the `docker` command-line
// client found on PATH; nothing is kept between calls.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host_inspect {

// Containers from decoded listing text, one per line of at least five
// tab-separated fields (fields kept exactly as printed, extra ones ignored);
// shorter lines are skipped.
std::vector<ContainerSummary> parse_container_listing(std::string_view text);

// The running containers in the client's order; empty when the client is
// missing or fails (a daemon that is down, for instance), or did not answer
// within its time limit.
std::vector<ContainerSummary> list_running_containers();

// The same, except that a client ended at its time limit or on cancellation
// is an error that names it ("docker did not answer within 30 s; it was
// ended"), so that a front end can tell a hung client from no containers.
[[nodiscard]] Result<std::vector<ContainerSummary>> list_running_containers_checked();

// The last `tail` lines of a container's log: all of its standard output,
// then its standard error after one line feed. The client's complaint about an
// unknown container is returned as the log too; fails only when the client
// cannot be started, does not answer within its time limit, or when the
// reference holds a NUL character (which no client would receive whole).
[[nodiscard]] Result<std::string> read_container_logs(std::string_view id_or_name,
                                                      std::uint64_t tail);

// Restarts a container and says so; fails with the client's error text when
// it refuses, or when it cannot be started, does not answer within its time
// limit, or the reference holds a NUL character.
[[nodiscard]] Result<std::string> restart_named_container(std::string_view id_or_name);

// Whether `docker version` runs and succeeds, i.e. a daemon answers.
bool check_docker_available();

// Ports (empty when the scan fails), running containers and the daemon's
// availability. The three probes share nothing, so the two container client
// runs go on while the ports are scanned.
TelemetrySnapshot collect_snapshot();

}  // namespace host_inspect
