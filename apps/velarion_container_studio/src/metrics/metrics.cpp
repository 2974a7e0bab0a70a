/*
 * Runs one round of host probes and writes what they found as Prometheus text. The container
 * listing and the engine check are started in the pool while the port scan runs on the calling
 * thread, and all three fill one sample that a single formatter then turns into text. A server
 * passes in timings shared between collections: each probe adds its duration under their mutex as
 * it ends, and the histogram is written from a copy taken afterwards. A single run passes no
 * timings and gets no histogram. If the port scan fails, its error is returned and no text is
 * written.
 */
#include "metrics/metrics.hpp"

#include "host_inspect/containers.hpp"
#include "host_inspect/port_scanner.hpp"
#include "host_inspect/process.hpp"
#include "host_inspect/work_pool.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <tuple>

namespace studio::metrics {

namespace {

using host_inspect::ContainerSummary;
using host_inspect::ListeningPort;

// Indexed by the numeric value of Probe, so the order here must follow the enum; a swap would put
// one probe's durations under another's label.
constexpr std::array<std::string_view, k_probe_count> k_probe_names = {"ports", "containers",
                                                                       "engine"};

// The format wants these two lines once per metric name, ahead of its samples. The help text goes
// in unescaped, so it must hold no backslash or line feed.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// A bucket bound or a sum as the format reads it (a Go float).
std::string number(double value) { return fmt::format("{}", value); }

}  // namespace

// Adds one duration to at most one bucket; the running totals the format asks for are made only
// when the text is written. For example, 3 ms is above 0.001 and 0.0025 but not above 0.005, so
// only in_bucket[2] grows.
void record_duration(ProbeTimings& timings, Probe probe, std::chrono::nanoseconds took) {
  const double seconds = std::chrono::duration<double>(took).count();
  const std::scoped_lock lock(timings.mutex);
  DurationHistogram& histogram = timings.probes[static_cast<std::size_t>(probe)];
  for (std::size_t i = 0; i < k_duration_bounds.size(); ++i) {
    // The bound itself belongs to its bucket, as the label "le" (less than or equal) promises:
    // exactly 0.005 s counts under 0.005.
    if (seconds <= k_duration_bounds[i]) {
      ++histogram.in_bucket[i];
      break;
    }
  }
  // Counted outside the loop, so a probe of 12 s, which is over the last bound of 10 and fits no
  // bucket, still shows in the count and the sum.
  ++histogram.count;
  histogram.sum_seconds += seconds;
}

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // One pass over the input, so a backslash added for a quote or a line feed is not itself escaped
  // again.
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// Writes every family in a fixed order. A null `probes` leaves out the histogram and changes
// nothing else.
std::string format_sample(const MetricsSample& sample,
                          const std::array<DurationHistogram, k_probe_count>* probes,
                          std::string_view version) {
  std::string out;
  // Only an estimate to save reallocations; the string still grows if labels are longer.
  out.reserve(2048 + sample.ports.size() * 96 + sample.containers.size() * 96 +
              sample.usage.size() * 256);

  family(out, "velarion_build_info", "gauge", "The program's version (always 1).");
  out += fmt::format("velarion_build_info{{version=\"{}\"}} 1\n", escape_label_value(version));

  family(out, "velarion_container_engine_up", "gauge",
         "Whether the container engine's client answers its version query (1) or not (0).");
  out += fmt::format("velarion_container_engine_up {}\n", sample.engine_up ? 1 : 0);

  family(out, "velarion_listening_sockets", "gauge", "Number of listening TCP sockets.");
  out += fmt::format("velarion_listening_sockets {}\n", sample.ports.size());

  // Without the PID (a new series at every restart), sockets of one port,
  // address and process name, such as a pre-fork server's, are one series.
  family(out, "velarion_listening_socket_info", "gauge",
         "A listening TCP socket by port, local address and owning process (always 1).");
  // The keys are views into the sample's strings, which stay unchanged while the set lives. Two
  // lines with the same name and labels would be a duplicate series, which the format does not
  // allow.
  std::set<std::tuple<std::uint16_t, std::string_view, std::string_view>> sockets;
  for (const ListeningPort& port : sample.ports) {
    if (sockets.emplace(port.port, port.local_addr, port.process_name).second) {
      out += fmt::format(
          "velarion_listening_socket_info{{port=\"{}\",address=\"{}\",process=\"{}\"}} 1\n",
          port.port, escape_label_value(port.local_addr), escape_label_value(port.process_name));
    }
  }

  family(out, "velarion_running_containers", "gauge", "Number of running containers.");
  out += fmt::format("velarion_running_containers {}\n", sample.containers.size());

  family(out, "velarion_running_container_info", "gauge",
         "A running container by name and image (always 1).");
  // The count above includes every container, while containers that share both name and image give
  // one line here.
  std::set<std::pair<std::string_view, std::string_view>> containers;
  for (const ContainerSummary& container : sample.containers) {
    if (containers.emplace(container.name, container.image).second) {
      out += fmt::format("velarion_running_container_info{{name=\"{}\",image=\"{}\"}} 1\n",
                         escape_label_value(container.name), escape_label_value(container.image));
    }
  }

  // Resource use by container name, as `docker stats` computes it; a
  // container whose `value` is unknown has no line.
  const auto usage_family = [&](std::string_view name, std::string_view type, std::string_view help,
                                auto value) {
    // Written even when no container has a figure, so the family is still described when it has no
    // samples.
    family(out, name, type, help);
    std::set<std::string_view> named;
    for (const host_inspect::ContainerUsage& usage : sample.usage) {
      const std::optional<double> figure = value(usage);
      // The figure is tested first, so an entry without one does not claim its name, and a later
      // entry of that name can still be written. Otherwise the first entry wins.
      if (figure && named.insert(usage.name).second) {
        out += fmt::format("{}{{name=\"{}\"}} {}\n", name, escape_label_value(usage.name),
                           number(*figure));
      }
    }
  };
  usage_family("velarion_container_cpu_percent", "gauge",
               "CPU use of a running container, in percent of one CPU (docker stats' CPU %), "
               "where the engine gives its previous sample.",
               [](const host_inspect::ContainerUsage& u) {
                 return u.cpu_known ? std::optional(u.cpu_percent) : std::nullopt;
               });
  usage_family("velarion_container_cpu_seconds_total", "counter",
               "CPU time a running container used since it started.",
               [](const host_inspect::ContainerUsage& u) { return std::optional(u.cpu_seconds); });
  usage_family("velarion_container_memory_bytes", "gauge",
               "Memory a running container uses, without its inactive file cache.",
               [](const host_inspect::ContainerUsage& u) {
                 return std::optional(static_cast<double>(u.memory_bytes));
               });
  usage_family("velarion_container_memory_limit_bytes", "gauge",
               "The memory limit of a running container (the host's memory when it has none).",
               [](const host_inspect::ContainerUsage& u) {
                 return std::optional(static_cast<double>(u.memory_limit_bytes));
               });

  constexpr std::string_view k_last = "velarion_probe_last_duration_seconds";
  family(out, k_last, "gauge",
         "Time each probe of this collection took: the port scan, the container listing and the "
         "engine's version query.");
  for (std::size_t p = 0; p < k_probe_count; ++p) {
    out +=
        fmt::format("{}{{probe=\"{}\"}} {}\n", k_last, k_probe_names[p], number(sample.seconds[p]));
  }

  // The histogram must stay the last family, because this return skips all that follows.
  if (probes == nullptr) {
    return out;
  }
  constexpr std::string_view k_duration = "velarion_probe_duration_seconds";
  family(out, k_duration, "histogram",
         "Time each probe took: the port scan, the container listing and the engine's version "
         "query.");
  for (std::size_t p = 0; p < k_probe_count; ++p) {
    const DurationHistogram& histogram = (*probes)[p];
    const std::string_view probe = k_probe_names[p];
    // Restarts for each probe and turns separate buckets into running totals: buckets 0, 0, 1, 0,
    // 2 are written as 0, 0, 1, 1, 3.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < k_duration_bounds.size(); ++i) {
      cumulative += histogram.in_bucket[i];
      out += fmt::format("{}_bucket{{probe=\"{}\",le=\"{}\"}} {}\n", k_duration, probe,
                         number(k_duration_bounds[i]), cumulative);
    }
    // Taken from the count, not the running total, since durations over the last bound are in no
    // bucket. It therefore equals the _count line, as the format requires.
    out += fmt::format("{}_bucket{{probe=\"{}\",le=\"+Inf\"}} {}\n", k_duration, probe,
                       histogram.count);
    out += fmt::format("{}_sum{{probe=\"{}\"}} {}\n", k_duration, probe,
                       number(histogram.sum_seconds));
    out += fmt::format("{}_count{{probe=\"{}\"}} {}\n", k_duration, probe, histogram.count);
  }
  return out;
}

// Runs the probes, their durations in the sample and, when `timings` is
// given, added to it.
host_inspect::Result<MetricsSample> collect_sample(ProbeTimings* timings) {
  MetricsSample sample;
  // Times `work` on whichever thread runs it and hands its result back. The slots in `sample` need
  // no lock because each probe has its own; the shared timings are locked inside record_duration.
  const auto timed = [&](Probe probe, auto work) {
    const auto start = std::chrono::steady_clock::now();
    auto result = work();
    const auto took = std::chrono::steady_clock::now() - start;
    sample.seconds[static_cast<std::size_t>(probe)] = std::chrono::duration<double>(took).count();
    if (timings != nullptr) {
      record_duration(*timings, probe, took);
    }
    return result;
  };
  // As in a snapshot: the two client runs are mostly waiting for the client,
  // so they overlap the scan on the core's pool, and take one time limit at
  // most between them. Each writes its own slot of the durations.
  const host_inspect::ChildDeadline deadline;
  // The containers' probe reads their resource use too.
  using Listed =
      std::pair<std::vector<ContainerSummary>, std::vector<host_inspect::ContainerUsage>>;
  auto containers = host_inspect::start_in_pool(
      [&timed] {
        return timed(Probe::containers, [] {
          auto listed = host_inspect::list_running_containers();
          // One reading: a scrape's CPU % is the engine's own, where it gives
          // one; the CPU seconds serve rate() everywhere.
          auto usage = host_inspect::read_container_usage(listed, std::chrono::milliseconds(0));
          // The listing is moved out only here, after the usage reading that needs it.
          return Listed{std::move(listed), std::move(usage)};
        });
      },
      Listed{});
  auto engine = host_inspect::start_in_pool(
      [&timed] { return timed(Probe::engine, host_inspect::check_docker_available); }, false);
  auto ports = timed(Probe::ports, host_inspect::scan_listening_sockets);
  // Both pool results are fetched before the scan's error is looked at, because the tasks use
  // `timed` and `sample`, locals of this function, by reference. Returning earlier could leave a
  // task writing to a sample that is gone.
  std::tie(sample.containers, sample.usage) = containers.get();
  sample.engine_up = engine.get();
  // By now the durations of the probes have been added to the timings, so a failed collection
  // counts in the histogram that later ones show.
  if (!ports) {
    return tl::unexpected(ports.error());
  }
  sample.ports = std::move(*ports);
  return sample;
}

}  // namespace

std::string format_metrics(const MetricsSample& sample,
                           const std::array<DurationHistogram, k_probe_count>& probes,
                           std::string_view version) {
  return format_sample(sample, &probes, version);
}

std::string format_metrics(const MetricsSample& sample, std::string_view version) {
  return format_sample(sample, nullptr, version);
}

host_inspect::Result<std::string> collect_metrics(ProbeTimings& timings) {
  TRY_ASSIGN(const MetricsSample sample, collect_sample(&timings));
  std::array<DurationHistogram, k_probe_count> probes;
  {
    // The lock is held for the copy alone, so formatting does not hold up other collections.
    // Copying all probes at once keeps buckets, count and sum in step. This collection's own
    // durations are already in, perhaps with those of others running at the same time.
    const std::scoped_lock lock(timings.mutex);
    probes = timings.probes;
  }
  return format_metrics(sample, probes, VELARION_VERSION);
}

// With no timings to update, this takes no lock and leaves nothing behind for a later call.
host_inspect::Result<std::string> collect_metrics_once() {
  TRY_ASSIGN(const MetricsSample sample, collect_sample(nullptr));
  return format_metrics(sample, VELARION_VERSION);
}

}  // namespace studio::metrics
