// Running Docker containers, their logs and restarts, the container that
// publishes a port and stopping it, and the snapshot of ports and
// containers. Every call goes through the `docker` command-line client found
// on PATH; nothing is kept between calls.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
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

// The same, except that every reason for an empty list that is not "no
// containers" is an error: a client that cannot be started ("Docker listing
// failed: " and the system's message), one that exits with an error (an
// engine that is down: "Failed to list containers: " and what it said), and
// one ended at its time limit or on cancellation ("docker did not answer
// within 30 s; it was ended"), so that a front end can tell them from no
// containers.
[[nodiscard]] Result<std::vector<ContainerSummary>> list_running_containers_checked();

// The same as list_running_containers, except that a client ended at its
// time limit (or on cancellation) is an error, so that a front end never
// takes the client's silence for no containers.
[[nodiscard]] Result<std::vector<ContainerSummary>> list_running_containers_answered();

// The last `tail` lines of a container's log: all of its standard output,
// then its standard error after one line feed. Fails when the client exits
// with an error and prints nothing on standard output (an unknown container,
// an engine that is down: "Failed to read container logs: " and what it
// said), when it cannot be started or does not answer within its time limit,
// and when the reference holds a NUL character (which no client would
// receive whole).
[[nodiscard]] Result<std::string> read_container_logs(std::string_view id_or_name,
                                                      std::uint64_t tail);

// Restarts a container and says so; fails with the client's error text when
// it refuses, or when it cannot be started, does not answer within its time
// limit, or the reference holds a NUL character.
[[nodiscard]] Result<std::string> restart_named_container(std::string_view id_or_name);

// Names of the processes through which a container engine publishes a
// port. Such a process that holds a port a running container publishes
// forwards for that container, and is never ended itself; with no such
// container it is an ordinary process, whatever its name.
bool is_port_forwarder(std::string_view process_name);

// Whether a `docker ps` ports column ("0.0.0.0:8080->80/tcp, [::]:8080->80/tcp",
// ranges such as "0.0.0.0:8000-8002->8000-8002/tcp") publishes TCP `port`
// on the host.
bool publishes_tcp_port(std::string_view ports_column, std::uint16_t port);

// What the container client said about a port: the running container that
// publishes it, if one does, and whether the client was ended at its time
// limit (`unanswered_within`: that limit), so that nothing is known.
struct PublisherLookup {
  std::optional<ContainerSummary> container;
  std::optional<std::chrono::milliseconds> unanswered_within;
};

// The running container that publishes TCP `port`, from the same listing as
// list_running_containers asked within `time_limit`; none when the client is
// missing, fails or is too slow.
PublisherLookup find_publishing_container(std::uint16_t port, std::chrono::milliseconds time_limit);

// The running container whose full ID (as a cgroup names it) is one of
// `full_ids`, from the same listing asked within `time_limit`; none when
// the client is missing, fails, is too slow or lists none of them.
std::optional<ContainerSummary> find_container_by_id(std::span<const std::string> full_ids,
                                                     std::chrono::milliseconds time_limit);

// Stops `container` (`docker stop`); fails with "Docker stop failed: ..." when
// the client cannot be started or does not answer within its time limit, and
// with the client's complaint when it refuses.
[[nodiscard]] Result<void> stop_container(const ContainerSummary& container);

// Whether `docker version` runs and succeeds, i.e. a daemon answers.
bool check_docker_available();

// Ports (empty when the scan fails), running containers and the daemon's
// availability. The three probes share nothing, so the two container client
// runs go on while the ports are scanned; together they take no longer than
// one listing's time limit.
TelemetrySnapshot collect_snapshot();

}  // namespace host_inspect
