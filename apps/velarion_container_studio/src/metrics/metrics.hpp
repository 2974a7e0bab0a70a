// What the program sees, for Prometheus: the listening sockets, the running
// containers, whether the container engine answers, how long each probe
// took and the program's version, in the text exposition format 0.0.4.
#pragma once

#include "host_inspect/containers.hpp"
#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace studio::metrics {

// The probes whose durations are kept, in the order they are written.
enum class Probe { ports, containers, engine };
inline constexpr std::size_t k_probe_count = 3;

// Upper bounds of the duration buckets, in seconds; the last bucket (+Inf)
// is implied.
inline constexpr std::array<double, 12> k_duration_bounds = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10};

// The durations one probe took so far.
struct DurationHistogram {
  std::array<std::uint64_t, k_duration_bounds.size()> in_bucket{};  // not cumulative
  std::uint64_t count = 0;                                          // all, +Inf included
  double sum_seconds = 0;
};

// Durations kept for the life of a process: the HUD and `metrics --listen`
// add every collection's to the same ones; `metrics` has its one run.
// Collections on several threads at once share them under the lock.
struct ProbeTimings {
  std::mutex mutex;
  std::array<DurationHistogram, k_probe_count> probes{};
};

void record_duration(ProbeTimings& timings, Probe probe, std::chrono::nanoseconds took);

// What one collection saw: every listening socket (none merged), the
// running containers, the engine, and how long each of its probes took.
struct MetricsSample {
  std::vector<host_inspect::ListeningPort> ports;
  std::vector<host_inspect::ContainerSummary> containers;
  std::vector<host_inspect::ContainerUsage> usage;  // of those the engine gave figures for
  bool engine_up = false;
  std::array<double, k_probe_count> seconds{};
};

// The exposition text of `sample` with the version `version`: the count of
// sockets counts each one, and sockets that differ only in their PID are one
// `velarion_listening_socket_info` series. The durations of this collection
// are the gauge `velarion_probe_last_duration_seconds`; with `probes`, those
// of a server's life follow as the histogram `velarion_probe_duration_seconds`.
std::string format_metrics(const MetricsSample& sample,
                           const std::array<DurationHistogram, k_probe_count>& probes,
                           std::string_view version);
std::string format_metrics(const MetricsSample& sample, std::string_view version);

// A label value as the format writes it: backslash, quote and line feed escaped.
std::string escape_label_value(std::string_view value);

// Runs the three probes (the container client's two runs beside the port
// scan), adds their durations to `timings` and gives the text with the
// histogram of `timings`: the form a server serves. Fails only when the port
// scan fails: a scrape then fails rather than showing a machine with no
// listeners.
[[nodiscard]] host_inspect::Result<std::string> collect_metrics(ProbeTimings& timings);

// The same for one run (`metrics`, `metrics -o`): this collection's
// durations as the gauge alone, since a histogram of one run rebuilt at
// every run has no rate.
[[nodiscard]] host_inspect::Result<std::string> collect_metrics_once();

// The exposition format's content type.
inline constexpr std::string_view k_metrics_content_type =
    "text/plain; version=0.0.4; charset=utf-8";

}  // namespace studio::metrics
