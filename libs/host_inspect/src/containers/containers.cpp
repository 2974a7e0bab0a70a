#include "host_inspect/containers.hpp"

#include "containers/engine_api.hpp"
#include "containers/engine_records.hpp"
#include "containers/log_stream.hpp"
#include "host_inspect/port_scanner.hpp"
#include "host_inspect/process.hpp"
#include "host_inspect/text.hpp"
#include "host_inspect/work_pool.hpp"
#include "processes/child_control.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <ctime>
#include <system_error>
#include <thread>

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

// ---- The engine's API --------------------------------------------------------

// What the engine answered, or nothing when no engine socket is there and
// the client must be asked.
template <typename T>
using EngineAnswer = std::optional<Result<T>>;

// How an operation words its failures: after `prefix` what the engine said
// or why the exchange broke; after `ended_prefix` a time limit or a
// cancellation, as it words a client that was ended ("Docker restart failed:
// docker did not answer within 60 s; it was ended").
struct Wording {
  std::string_view prefix;
  std::string_view ended_prefix;
};
constexpr Wording k_listing_wording{"Failed to list containers: ", ""};
constexpr Wording k_logs_wording{"Failed to read container logs: ",
                                 "Docker logs invocation failed: "};
constexpr Wording k_restart_wording{"Failed to restart container: ", "Docker restart failed: "};

bool was_ended(const EngineError& error) {
  return error.fault == EngineFault::time_limit || error.fault == EngineFault::cancelled;
}

tl::unexpected<Error> engine_failure(const EngineError& error, const Wording& wording) {
  if (was_ended(error)) {
    return fail(std::string(wording.ended_prefix) + error.message);
  }
  return fail(std::string(wording.prefix) + error.message);
}

// `ended`, when given, tells whether the engine was given up at the limit.
EngineAnswer<std::vector<ContainerSummary>> list_through_engine(std::chrono::milliseconds limit,
                                                                bool* ended = nullptr) {
  const EngineDeadline deadline(limit);
  const auto session = open_engine(deadline);
  if (!session && session.error().fault == EngineFault::unreachable) {
    return std::nullopt;
  }
  if (!session) {
    if (ended != nullptr) {
      *ended = was_ended(session.error());
    }
    return engine_failure(session.error(), k_listing_wording);
  }
  const auto reply = engine_call(*session, "GET", "/containers/json", deadline);
  if (!reply) {
    if (ended != nullptr) {
      *ended = was_ended(reply.error());
    }
    return engine_failure(reply.error(), k_listing_wording);
  }
  if (!is_success(reply->head)) {
    return fail("Failed to list containers: " + engine_complaint(reply->body));
  }
  auto containers = containers_from_listing(reply->body);
  if (!containers) {
    return fail("Failed to list containers: " + containers.error().message);
  }
  return containers;
}

// The full ID of a container and whether it has a TTY (its log is then raw),
// from GET /containers/{reference}/json; the engine's complaint after
// `prefix` for a container it does not know.
struct InspectedContainer {
  std::string id;
  bool tty = false;
};
Result<InspectedContainer> inspect_through_engine(const EngineSession& session,
                                                  std::string_view id_or_name,
                                                  const EngineDeadline& deadline,
                                                  const Wording& wording) {
  const auto reply =
      engine_call(session, "GET", "/containers/" + percent_encoded(id_or_name) + "/json", deadline);
  if (!reply) {
    return engine_failure(reply.error(), wording);
  }
  if (!is_success(reply->head)) {
    return fail(std::string(wording.prefix) + engine_complaint(reply->body));
  }
  const auto inspected = nlohmann::json::parse(reply->body, nullptr, false);
  InspectedContainer container;
  if (inspected.is_object()) {
    container.id = inspected.value("Id", std::string());
    const auto config = inspected.find("Config");
    if (config != inspected.end() && config->is_object()) {
      const auto tty = config->find("Tty");
      container.tty = tty != config->end() && tty->is_boolean() && tty->get<bool>();
    }
  }
  if (container.id.empty()) {
    return fail(std::string(wording.prefix) + "the engine's reply names no container ID");
  }
  return container;
}

std::string log_query(const LogRequest& request, bool follow) {
  std::string query = "stdout=1&stderr=1&tail=" + std::to_string(request.tail);
  if (request.since) {
    query += fmt::format("&since={:.9f}", *request.since);
  }
  if (follow) {
    query += "&follow=1";
  }
  return query;
}

// Standard output, then standard error after a line feed when both hold text.
std::string joined_streams(std::string out, const std::string& err) {
  if (!err.empty()) {
    if (!out.empty()) {
      out += '\n';
    }
    out += err;
  }
  return out;
}

EngineAnswer<std::string> logs_through_engine(std::string_view id_or_name,
                                              const LogRequest& request) {
  const EngineDeadline deadline(k_listing_time_limit);
  const auto session = open_engine(deadline);
  if (!session && session.error().fault == EngineFault::unreachable) {
    return std::nullopt;
  }
  if (!session) {
    return engine_failure(session.error(), k_logs_wording);
  }
  const auto container = inspect_through_engine(*session, id_or_name, deadline, k_logs_wording);
  if (!container) {
    return tl::unexpected(container.error());
  }
  std::string out;
  std::string err;
  LogStreamReader frames(!container->tty, [&](LogStream stream, std::string_view bytes) {
    (stream == LogStream::standard_error ? err : out).append(bytes);
  });
  const auto reply = engine_stream(
      *session, "GET", "/containers/" + container->id + "/logs?" + log_query(request, false),
      deadline, [&](std::string_view body) { return frames.feed(body); });
  if (!reply) {
    return engine_failure(reply.error(), k_logs_wording);
  }
  if (!is_success(reply->head)) {
    return fail(std::string(k_logs_wording.prefix) + engine_complaint(reply->body));
  }
  if (auto ended = frames.finish(); !ended) {
    return fail(std::string(k_logs_wording.prefix) + ended.error().message);
  }
  return joined_streams(decode_utf8_lossy(out), decode_utf8_lossy(err));
}

// POST /containers/{reference}/{action}: whether the engine did it (or, for
// "stop", found it stopped already), or its complaint.
EngineAnswer<void> act_through_engine(std::string_view id_or_name, std::string_view action,
                                      const Wording& wording) {
  const EngineDeadline deadline(k_action_time_limit);
  const auto session = open_engine(deadline);
  if (!session && session.error().fault == EngineFault::unreachable) {
    return std::nullopt;
  }
  if (!session) {
    return engine_failure(session.error(), wording);
  }
  const auto reply =
      engine_call(*session, "POST",
                  fmt::format("/containers/{}/{}", percent_encoded(id_or_name), action), deadline);
  if (!reply) {
    return engine_failure(reply.error(), wording);
  }
  if (!is_success(reply->head) && !(action == "stop" && reply->head.status == 304)) {
    return fail(std::string(wording.prefix) + engine_complaint(reply->body));
  }
  return Result<void>{};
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

// The listing asked within `time_limit`, and whether the engine or the client
// was ended (at that limit, or cancelled).
struct Listing {
  Result<std::vector<ContainerSummary>> containers;
  bool ended = false;
};

Listing run_listing(std::chrono::milliseconds time_limit = k_listing_time_limit) {
  bool ended = false;
  if (auto answer = list_through_engine(time_limit, &ended)) {
    return {std::move(*answer), ended};
  }
  const ChildRun listing = run_child(k_client, listing_arguments(), time_limit);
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
  return read_container_logs(id_or_name, LogRequest{tail, std::nullopt});
}

Result<std::string> read_container_logs(std::string_view id_or_name, const LogRequest& request) {
  TRY(check_reference(id_or_name));
  if (auto answer = logs_through_engine(id_or_name, request)) {
    return std::move(*answer);
  }
  std::vector<std::string> args{"logs", "--tail", std::to_string(request.tail)};
  if (request.since) {
    args.push_back("--since");
    args.push_back(fmt::format("{:.9f}", *request.since));
  }
  // "--" ends the options, so a reference such as "--help" stays a reference.
  args.push_back("--");
  args.emplace_back(id_or_name);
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
  return joined_streams(std::move(text), err);
}

Result<std::string> restart_named_container(std::string_view id_or_name) {
  TRY(check_reference(id_or_name));
  if (auto answer = act_through_engine(id_or_name, "restart", k_restart_wording)) {
    if (!*answer) {
      // The client's complaint ends with its line break; the engine's is
      // given the same.
      const std::string& message = answer->error().message;
      return fail(message.starts_with(k_restart_wording.prefix) ? message + "\n" : message);
    }
    return fmt::format("Container '{}' restarted successfully.", id_or_name);
  }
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

ContainerLookup find_publishing_container(std::uint16_t port,
                                          std::chrono::milliseconds time_limit) {
  // None when the engine or the client fails or is too slow.
  Listing listed = run_listing(time_limit);
  if (listed.ended) {
    return {std::nullopt, applied_time_limit(time_limit)};
  }
  if (!listed.containers) {
    return {};
  }
  for (auto& container : *listed.containers) {
    if (publishes_tcp_port(container.ports, port)) {
      return {std::move(container), std::nullopt};
    }
  }
  return {};
}

ContainerLookup find_container_by_id(std::span<const std::string> full_ids,
                                     std::chrono::milliseconds time_limit) {
  if (full_ids.empty()) {
    return {};
  }
  // None when the engine or the client fails or is too slow.
  Listing listed = run_listing(time_limit);
  if (listed.ended) {
    return {std::nullopt, applied_time_limit(time_limit)};
  }
  if (!listed.containers) {
    return {};
  }
  // The listing gives IDs cut to 12 digits (whole with --no-trunc).
  constexpr std::size_t k_shortest_id = 12;
  for (auto& container : *listed.containers) {
    const bool named = std::any_of(full_ids.begin(), full_ids.end(), [&](const std::string& id) {
      return container.id.size() >= k_shortest_id && id.starts_with(container.id);
    });
    if (named) {
      return {std::move(container), std::nullopt};
    }
  }
  return {};
}

Result<void> stop_container(const ContainerSummary& container) {
  const std::string prefix = fmt::format("Failed to stop container '{}': ", container.name);
  if (auto answer =
          act_through_engine(container.id, "stop", Wording{prefix, "Docker stop failed: "})) {
    return std::move(*answer);
  }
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
  const auto session = open_engine(EngineDeadline(k_listing_time_limit));
  if (session || session.error().fault != EngineFault::unreachable) {
    return session.has_value();
  }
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

namespace host_inspect {

namespace {

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned shifted_month = month > 2 ? month - 3 : month + 9;
  const unsigned day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) {
    return std::nullopt;
  }
  const auto value = parse_unsigned<std::uint32_t>(text.substr(at, count));
  if (!value || text.substr(at, count).find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return *value;
}

// "2027-01-01T10:00:00Z", "2027-01-01T10:00:00.5+01:00".
std::optional<double> rfc3339_seconds(std::string_view text) {
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':' || *month < 1 ||
      *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  double seconds = static_cast<double>(days_from_civil(*year, *month, *day)) * 86400.0 +
                   *hour * 3600.0 + *minute * 60.0 + *second;
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    double scale = 0.1;
    ++at;
    const std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      seconds += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) {
      return std::nullopt;
    }
  }
  const std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") {
    return seconds;
  }
  const auto zone_hour = digits(zone, 1, 2);
  const auto zone_minute = digits(zone, 4, 2);
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !zone_hour ||
      !zone_minute) {
    return std::nullopt;
  }
  const double offset = *zone_hour * 3600.0 + *zone_minute * 60.0;
  return zone[0] == '+' ? seconds - offset : seconds + offset;
}

// "90s", "10m", "1h30m", "1.5h", "250ms".
std::optional<double> duration_seconds(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  double total = 0;
  while (!text.empty()) {
    std::size_t at = 0;
    while (at < text.size() && ((text[at] >= '0' && text[at] <= '9') || text[at] == '.')) {
      ++at;
    }
    const std::string number(text.substr(0, at));
    if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1) {
      return std::nullopt;
    }
    text.remove_prefix(at);
    std::size_t unit_length = 0;
    while (unit_length < text.size() && !(text[unit_length] >= '0' && text[unit_length] <= '9') &&
           text[unit_length] != '.') {
      ++unit_length;
    }
    const std::string_view unit = text.substr(0, unit_length);
    text.remove_prefix(unit_length);
    double scale = 0;
    if (unit == "h") {
      scale = 3600;
    } else if (unit == "m") {
      scale = 60;
    } else if (unit == "s") {
      scale = 1;
    } else if (unit == "ms") {
      scale = 1e-3;
    } else {
      return std::nullopt;
    }
    total += std::stod(number) * scale;
  }
  return total;
}

}  // namespace

Result<double> parse_log_since(std::string_view text, double now) {
  const std::string_view trimmed = trim_whitespace(text);
  if (!trimmed.empty() && trimmed.find_first_not_of("0123456789.") == std::string_view::npos &&
      std::count(trimmed.begin(), trimmed.end(), '.') <= 1 && trimmed.front() != '.' &&
      trimmed.back() != '.') {
    return std::stod(std::string(trimmed));
  }
  if (const auto seconds = rfc3339_seconds(trimmed)) {
    return *seconds;
  }
  if (const auto back = duration_seconds(trimmed)) {
    return now - *back;
  }
  return fail(fmt::format(
      "Invalid since '{}': give seconds since 1970, a time such as 2027-01-01T10:00:00Z, or a "
      "duration such as 10m or 1h30m",
      decode_utf8_lossy(text)));
}

namespace {

// Cuts the two streams of a followed log into lines, each stream on its
// own, so that a line of one is never split by a piece of the other.
class LogLines {
 public:
  explicit LogLines(const std::function<void(std::string_view)>& on_line) : m_on_line(on_line) {}

  void feed(bool standard_error, std::string_view bytes) {
    std::string& held = m_pending[standard_error ? 1 : 0];
    held.append(bytes);
    std::size_t start = 0;
    for (std::size_t end = held.find('\n'); end != std::string::npos;
         end = held.find('\n', start)) {
      std::string_view line(held.data() + start, end - start);
      if (line.ends_with('\r')) {
        line.remove_suffix(1);
      }
      m_on_line(decode_utf8_lossy(line));
      start = end + 1;
    }
    held.erase(0, start);
  }

  // The last lines that no line feed ended.
  void finish() {
    for (std::string& held : m_pending) {
      if (!held.empty()) {
        m_on_line(decode_utf8_lossy(held));
        held.clear();
      }
    }
  }

 private:
  const std::function<void(std::string_view)>& m_on_line;
  std::string m_pending[2];
};

// Follows through the client where no engine socket answers: `docker logs
// --tail 0` first, so that an unknown container fails in the words of
// `logs` before anything is shown, then `docker logs -f`, its two outputs
// cut into lines as they come, until it ends or the caller cancels (which
// ends the client).
Result<void> follow_through_client(std::string_view id_or_name, std::uint64_t tail,
                                   const std::function<void()>& on_open,
                                   const std::function<void(std::string_view)>& on_line) {
  TRY(read_container_logs(id_or_name, 0));
  on_open();
  LogLines lines(on_line);
  const std::vector<std::string> args{
      "logs", "-f", "--tail", std::to_string(tail), "--", std::string(id_or_name)};
  const auto followed = run_streamed(
      k_client, args, [&](int stream, std::string_view bytes) { lines.feed(stream == 2, bytes); });
  lines.finish();
  if (!followed) {
    if (cancel_requested()) {
      return {};  // the caller asked it to end
    }
    return fail("Docker logs invocation failed: " + followed.error().message);
  }
  if (followed->exit_code != 0 && !cancel_requested()) {
    return fail(fmt::format("Failed to read container logs: {} logs exited with status {}",
                            k_client, followed->exit_code));
  }
  return {};
}

}  // namespace

Result<void> follow_container_logs(std::string_view id_or_name, std::uint64_t tail,
                                   const std::function<void()>& on_open,
                                   const std::function<void(std::string_view)>& on_line) {
  TRY(check_reference(id_or_name));
  EngineDeadline setup(k_listing_time_limit);
  const auto session = open_engine(setup);
  if (!session && session.error().fault == EngineFault::unreachable) {
    return follow_through_client(id_or_name, tail, on_open, on_line);
  }
  if (!session) {
    return engine_failure(session.error(), k_logs_wording);
  }
  const auto container = inspect_through_engine(*session, id_or_name, setup, k_logs_wording);
  if (!container) {
    return tl::unexpected(container.error());
  }
  on_open();
  LogLines lines(on_line);
  LogStreamReader frames(!container->tty, [&](LogStream stream, std::string_view bytes) {
    lines.feed(stream == LogStream::standard_error, bytes);
  });
  const auto reply = engine_stream(
      *session, "GET",
      "/containers/" + container->id + "/logs?" + log_query(LogRequest{tail, std::nullopt}, true),
      EngineDeadline::unbounded(), [&](std::string_view body) { return frames.feed(body); });
  lines.finish();
  if (!reply) {
    if (reply.error().fault == EngineFault::cancelled) {
      return {};  // the caller asked it to end
    }
    return engine_failure(reply.error(), k_logs_wording);
  }
  if (!is_success(reply->head)) {
    return fail(std::string(k_logs_wording.prefix) + engine_complaint(reply->body));
  }
  return {};
}

namespace {

// The most containers whose figures are asked at once.
constexpr std::size_t k_readings_at_once = 8;

}  // namespace

std::vector<ContainerUsage> read_container_usage(const std::vector<ContainerSummary>& containers,
                                                 std::chrono::milliseconds second_reading) {
  if (containers.empty()) {
    return {};
  }
  const EngineDeadline deadline(k_listing_time_limit);
  const auto session = open_engine(deadline);
  if (!session) {
    return {};
  }
  const auto read = [&](const std::string& id) -> std::optional<StatsReading> {
    const auto reply = engine_call(
        *session, "GET", "/containers/" + percent_encoded(id) + "/stats?stream=false", deadline);
    if (!reply || !is_success(reply->head)) {
      return std::nullopt;
    }
    auto reading = usage_from_stats(reply->body);
    return reading ? std::optional<StatsReading>(std::move(*reading)) : std::nullopt;
  };
  // The engine answers each container's figures in a few milliseconds of
  // its own (podman: 4 to 6 ms), so the containers are asked side by side,
  // each on a thread of this call (k_readings_at_once at most), under the
  // caller's cancel flags; the core's pool, which the port scan beside it
  // may fill, would leave them to the caller one after another. Where no
  // thread starts, the caller asks the rest itself. Those whose CPU % needs
  // a second reading are read again together, after one wait.
  const auto read_all = [&](const std::vector<std::string>& ids) {
    std::vector<std::optional<StatsReading>> readings(ids.size());
    std::atomic<std::size_t> next{0};
    const auto ask = [&] {
      for (std::size_t at = next++; at < ids.size(); at = next++) {
        readings[at] = read(ids[at]);
      }
    };
    const CancelFlags flags = current_cancel_flags();
    std::vector<std::jthread> helpers;
    while (helpers.size() + 1 < std::min(ids.size(), k_readings_at_once)) {
      try {
        helpers.emplace_back([&ask, flags] {
          const CarriedCancelFlags carried(flags);
          ask();
        });
      } catch (const std::system_error&) {
        break;
      }
    }
    ask();
    helpers.clear();
    return readings;
  };
  std::vector<std::string> ids;
  for (const auto& container : containers) {
    ids.push_back(container.id);
  }
  auto readings = read_all(ids);
  std::vector<std::string> again;
  std::vector<std::size_t> again_at;
  for (std::size_t index = 0; index < readings.size(); ++index) {
    if (readings[index] && !readings[index]->usage.cpu_known && second_reading.count() > 0) {
      again.push_back(ids[index]);
      again_at.push_back(index);
    }
  }
  if (!again.empty()) {
    std::this_thread::sleep_for(second_reading);
    const auto seconds = read_all(again);
    for (std::size_t k = 0; k < again.size(); ++k) {
      auto& first = readings[again_at[k]];
      if (const auto& second = seconds[k]) {
        first->usage = second->usage;
        first->usage.cpu_known = true;
        first->usage.cpu_percent =
            cpu_percent_between(first->cpu_total, first->system_total, second->cpu_total,
                                second->system_total, second->online_cpus);
      }
    }
  }
  std::vector<ContainerUsage> usage;
  for (std::size_t index = 0; index < readings.size(); ++index) {
    if (readings[index]) {
      ContainerUsage figures = std::move(readings[index]->usage);
      figures.id = containers[index].id;
      figures.name = containers[index].name;
      usage.push_back(std::move(figures));
    }
  }
  return usage;
}

}  // namespace host_inspect
