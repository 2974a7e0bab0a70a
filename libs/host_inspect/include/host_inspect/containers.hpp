// Running Docker containers, their logs and restarts, the container that
// publishes a port and stopping it, their resource use, and the snapshot of
// ports and containers. Every call asks the engine's API socket (or named
// pipe) first, found as the `docker` client finds it, and the `docker`
// command-line client on PATH when no socket is there (or DOCKER_HOST or a
// context names a remote engine); nothing is kept between calls.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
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

// Which part of a log to read: the last `tail` lines, of those written at
// or after `since` (seconds since 1970) when it is given.
struct LogRequest {
  std::uint64_t tail = 50;
  std::optional<double> since;
};
[[nodiscard]] Result<std::string> read_container_logs(std::string_view id_or_name,
                                                      const LogRequest& request);

// The seconds since 1970 that a `since` text names, as the `docker` client
// takes them: seconds since 1970 ("1767225600", "1767225600.5"), a time
// ("2027-01-01T10:00:00Z", "...+01:00", fractions allowed), or a duration
// back from `now` ("90s", "10m", "1h30m"). Fails for anything else.
[[nodiscard]] Result<double> parse_log_since(std::string_view text, double now);

// Follows a container's log: once the engine knows the container,
// `on_open` is called; then the last `tail` lines, then every line as it is
// written, each handed whole to `on_line` (decoded, without its line feed;
// a line of standard error as one of standard output), until the container
// stops or the calling thread's cancel flags are set, which both end it
// with success. Through the engine's API, or, where no socket answers,
// through `docker logs -f`, which cancelling ends with all it started.
// Fails as read_container_logs does.
[[nodiscard]] Result<void> follow_container_logs(
    std::string_view id_or_name, std::uint64_t tail, const std::function<void()>& on_open,
    const std::function<void(std::string_view)>& on_line);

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

// What the container client said when asked for one container: the running
// container found, if one was, and whether the client was ended at its time
// limit (`unanswered_within`: that limit), so that nothing is known.
struct ContainerLookup {
  std::optional<ContainerSummary> container;
  std::optional<std::chrono::milliseconds> unanswered_within;
};

// The running container that publishes TCP `port`, from the same listing as
// list_running_containers asked within `time_limit`; none when the client is
// missing, fails or is too slow.
ContainerLookup find_publishing_container(std::uint16_t port, std::chrono::milliseconds time_limit);

// The running container whose full ID (as a cgroup names it) is one of
// `full_ids`, from the same listing asked within `time_limit`; none when
// the client is missing, fails, is too slow or lists none of them.
ContainerLookup find_container_by_id(std::span<const std::string> full_ids,
                                     std::chrono::milliseconds time_limit);

// Stops `container` (`docker stop`); fails with "Docker stop failed: ..." when
// the client cannot be started or does not answer within its time limit, and
// with the client's complaint when it refuses.
[[nodiscard]] Result<void> stop_container(const ContainerSummary& container);

// The resource use of one running container, as `docker stats` shows it:
// CPU % of one CPU (so up to 100 times the CPUs; known when the engine gave
// a previous sample or a second reading was taken), the CPU time it used
// since it started, memory in use without the file cache, its limit, and
// the first as a percentage of the second.
struct ContainerUsage {
  std::string id;
  std::string name;
  bool cpu_known = false;
  double cpu_percent = 0;
  double cpu_seconds = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t memory_limit_bytes = 0;
  double memory_percent = 0;

  friend bool operator==(const ContainerUsage&, const ContainerUsage&) = default;
};

// How long after a first reading the CPU counters are read again where the
// engine gives no previous sample (`containers -w`, the HUD's table): long
// enough for a steady figure.
inline constexpr std::chrono::milliseconds k_cpu_second_reading{500};

// The resource use of `containers` (by ID), read from the engine's API side
// by side, in their order; a container whose figures the engine did not
// give (it stopped, or no engine socket is found: the client has no such
// figures to read) is left out. An engine that gives no previous CPU sample
// (podman) is read a second time after `second_reading` for the CPU %; with
// 0 its CPU % stays unknown.
std::vector<ContainerUsage> read_container_usage(const std::vector<ContainerSummary>& containers,
                                                 std::chrono::milliseconds second_reading);

// Whether `docker version` runs and succeeds, i.e. a daemon answers (the
// engine's socket: whether it answers GET /_ping).
bool check_docker_available();

// Ports (empty when the scan fails), running containers and the daemon's
// availability. The three probes share nothing, so the two container client
// runs go on while the ports are scanned; together they take no longer than
// one listing's time limit.
TelemetrySnapshot collect_snapshot();

}  // namespace host_inspect
