#include "host_inspect/containers.hpp"

#include "host_inspect/port_scanner.hpp"
#include "host_inspect/process.hpp"
#include "host_inspect/text.hpp"
#include "host_inspect/work_pool.hpp"
#include "processes/child_control.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace host_inspect {

namespace {

constexpr std::string_view k_client = "docker";

// ID, image, names, status and ports, separated by real tab characters.
constexpr std::string_view k_listing_template =
    "{{.ID}}\t{{.Image}}\t{{.Names}}\t{{.Status}}\t{{.Ports}}";

// The arguments of every listing: `docker ps` in the form the parser reads.
std::vector<std::string> listing_arguments() {
  return {"ps", "--format", std::string(k_listing_template)};
}

std::string_view without_exe(std::string_view name) {
  if (name.size() > 4 && equals_ignoring_ascii_case(name.substr(name.size() - 4), ".exe")) {
    name.remove_suffix(4);
  }
  return name;
}

// A reference is passed to the client as one argument, which ends at a NUL:
// "web\0--time=0" would act on "web" while the reply names the whole text.
Result<void> check_reference(std::string_view id_or_name) {
  if (id_or_name.find('\0') != std::string_view::npos) {
    return fail("Invalid container reference: it holds a NUL character");
  }
  return {};
}

}  // namespace

std::vector<ContainerSummary> parse_container_listing(std::string_view text) {
  std::vector<ContainerSummary> containers;
  for (const std::string_view line : split_lines(text)) {
    const auto fields = split_at(line, "\t");
    if (fields.size() < 5) {
      continue;
    }
    containers.push_back(ContainerSummary{std::string(fields[0]), std::string(fields[1]),
                                          std::string(fields[2]), std::string(fields[3]),
                                          std::string(fields[4])});
  }
  return containers;
}

namespace {

// The listing, and whether the client was ended (at its limit, or cancelled).
struct Listing {
  Result<std::vector<ContainerSummary>> containers;
  bool ended = false;
};

Listing run_listing() {
  const ChildRun listing = run_child(k_client, listing_arguments(), k_listing_time_limit);
  if (listing.ended) {
    return {tl::unexpected(listing.result.error()), true};
  }
  if (!listing.result) {
    return {fail("Docker listing failed: " + listing.result.error().message)};
  }
  if (listing.result->exit_code != 0) {
    // The client could not reach the engine (or refused): what it said is
    // the failure, not an empty machine.
    const std::string said = decode_utf8_lossy(listing.result->err);
    const std::string_view reason = trim_whitespace(said);
    return {fail(reason.empty() ? fmt::format("Failed to list containers: {} ps exited with "
                                              "status {}",
                                              k_client, listing.result->exit_code)
                                : "Failed to list containers: " + std::string(reason))};
  }
  return {parse_container_listing(decode_utf8_lossy(listing.result->out))};
}

}  // namespace

Result<std::vector<ContainerSummary>> list_running_containers_checked() {
  return run_listing().containers;
}

Result<std::vector<ContainerSummary>> list_running_containers_answered() {
  Listing listing = run_listing();
  if (!listing.containers && !listing.ended) {
    return std::vector<ContainerSummary>{};
  }
  return std::move(listing.containers);
}

std::vector<ContainerSummary> list_running_containers() {
  return list_running_containers_checked().value_or(std::vector<ContainerSummary>{});
}

Result<std::string> read_container_logs(std::string_view id_or_name, std::uint64_t tail) {
  TRY(check_reference(id_or_name));
  // "--" ends the options, so a reference such as "--help" stays a reference.
  const std::vector<std::string> args{"logs", "--tail", std::to_string(tail), "--",
                                      std::string(id_or_name)};
  const auto logs = run_captured(k_client, args);
  if (!logs) {
    return fail("Docker logs invocation failed: " + logs.error().message);
  }
  std::string text = decode_utf8_lossy(logs->out);
  const std::string err = decode_utf8_lossy(logs->err);
  if (logs->exit_code != 0 && text.empty()) {
    // The client refused (an unknown container, an engine that is down): what
    // it said is the failure, not a log.
    const std::string_view said = trim_whitespace(err);
    return fail(said.empty() ? fmt::format("Failed to read container logs: {} logs exited with "
                                           "status {}",
                                           k_client, logs->exit_code)
                             : "Failed to read container logs: " + std::string(said));
  }
  if (!err.empty()) {
    if (!text.empty()) {
      text += '\n';
    }
    text += err;
  }
  return text;
}

Result<std::string> restart_named_container(std::string_view id_or_name) {
  TRY(check_reference(id_or_name));
  const std::vector<std::string> args{"restart", "--", std::string(id_or_name)};
  const auto restart = run_captured(k_client, args, k_action_time_limit);
  if (!restart) {
    return fail("Docker restart failed: " + restart.error().message);
  }
  if (restart->exit_code != 0) {
    return fail("Failed to restart container: " + decode_utf8_lossy(restart->err));
  }
  return fmt::format("Container '{}' restarted successfully.", id_or_name);
}

bool is_port_forwarder(std::string_view process_name) {
  static constexpr std::array<std::string_view, 10> k_forwarders{
      "docker-proxy", "rootlessport", "rootlesskit", "slirp4netns",        "pasta",
      "pasta.avx2",   "conmon",       "vpnkit",      "com.docker.backend", "wslrelay"};
  const std::string_view name = without_exe(process_name);
  return std::any_of(k_forwarders.begin(), k_forwarders.end(), [name](std::string_view known) {
    return equals_ignoring_ascii_case(name, known);
  });
}

bool publishes_tcp_port(std::string_view ports_column, std::uint16_t port) {
  for (std::string_view entry : split_at(ports_column, ",")) {
    entry = trim_whitespace(entry);
    const std::size_t arrow = entry.find("->");
    if (arrow == std::string_view::npos) {
      continue;  // exposed, not published
    }
    const std::string_view target = entry.substr(arrow + 2);
    const std::size_t slash = target.rfind('/');
    if (slash != std::string_view::npos && target.substr(slash + 1) != "tcp") {
      continue;
    }
    std::string_view host = entry.substr(0, arrow);
    if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      host.remove_prefix(colon + 1);
    }
    const std::size_t dash = host.find('-');
    const auto low = parse_unsigned<std::uint16_t>(host.substr(0, dash));
    const auto high =
        dash == std::string_view::npos ? low : parse_unsigned<std::uint16_t>(host.substr(dash + 1));
    if (low && high && *low <= port && port <= *high) {
      return true;
    }
  }
  return false;
}

PublisherLookup find_publishing_container(std::uint16_t port,
                                          std::chrono::milliseconds time_limit) {
  const ChildRun run = run_child(k_client, listing_arguments(), time_limit);
  const auto& listing = run.result;
  if (run.ended) {
    return {std::nullopt, applied_time_limit(time_limit)};
  }
  if (!listing || listing->exit_code != 0) {
    return {};
  }
  for (auto& container : parse_container_listing(decode_utf8_lossy(listing->out))) {
    if (publishes_tcp_port(container.ports, port)) {
      return {std::move(container), std::nullopt};
    }
  }
  return {};
}

std::optional<ContainerSummary> find_container_by_id(std::span<const std::string> full_ids,
                                                     std::chrono::milliseconds time_limit) {
  if (full_ids.empty()) {
    return std::nullopt;
  }
  const auto listing = run_captured(k_client, listing_arguments(), time_limit);
  if (!listing || listing->exit_code != 0) {
    return std::nullopt;
  }
  // The listing gives IDs cut to 12 digits (whole with --no-trunc).
  constexpr std::size_t k_shortest_id = 12;
  for (auto& container : parse_container_listing(decode_utf8_lossy(listing->out))) {
    const bool named = std::any_of(full_ids.begin(), full_ids.end(), [&](const std::string& id) {
      return container.id.size() >= k_shortest_id && id.starts_with(container.id);
    });
    if (named) {
      return std::move(container);
    }
  }
  return std::nullopt;
}

Result<void> stop_container(const ContainerSummary& container) {
  const std::vector<std::string> args{"stop", "--", container.id};
  const auto stopped = run_captured(k_client, args, k_action_time_limit);
  if (!stopped) {
    return fail("Docker stop failed: " + stopped.error().message);
  }
  if (stopped->exit_code != 0) {
    return fail(fmt::format("Failed to stop container '{}': {}", container.name,
                            trim_whitespace(decode_utf8_lossy(stopped->err))));
  }
  return {};
}

bool check_docker_available() {
  const std::vector<std::string> args{"version"};
  const auto version = run_captured(k_client, args);
  return version && version->exit_code == 0;
}

TelemetrySnapshot collect_snapshot() {
  // Each client run is mostly waiting for the client to start and answer, so
  // both overlap the port scan where a pool thread is free; the scan's own
  // walk draws on the same pool. Where none is free they run one after the
  // other, within one limit all the same.
  const ChildDeadline deadline;
  auto containers = start_in_pool(list_running_containers, std::vector<ContainerSummary>{});
  auto available = start_in_pool(check_docker_available, false);
  TelemetrySnapshot snapshot;
  if (auto ports = scan_listening_ports()) {
    snapshot.listening_ports = std::move(*ports);
  }
  snapshot.active_ports_count = snapshot.listening_ports.size();
  snapshot.containers = containers.get();
  snapshot.containers_count = snapshot.containers.size();
  snapshot.docker_available = available.get();
  return snapshot;
}

}  // namespace host_inspect
