// The metrics text: series, label escaping, the duration gauge of one run
// and the histogram of a server's life.
#include "metrics/metrics.hpp"

#include "files.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace studio::metrics {
namespace {

using host_inspect::ContainerSummary;
using host_inspect::ListeningPort;
using std::chrono::microseconds;
using std::chrono::milliseconds;

ListeningPort socket_of(std::uint16_t port, std::string address, std::uint32_t pid,
                        std::string name) {
  return ListeningPort{"TCP", std::move(address), port, "LISTENING", pid, std::move(name)};
}

TEST(Metrics, TextMatchesItsFixture) {
  MetricsSample sample;
  sample.ports = {
      // One process's two sockets of a port: both counted, two series.
      socket_of(22, "0.0.0.0:22", 812, "sshd"),
      socket_of(22, "[::]:22", 812, "sshd"),
      // A pre-fork server's workers: one series, since the PID is no label.
      socket_of(8080, "0.0.0.0:8080", 1001, "nginx"),
      socket_of(8080, "0.0.0.0:8080", 1002, "nginx"),
      // Names that need the format's escapes.
      socket_of(9000, "127.0.0.1:9000", 2000, "say \"hi\"\\now"),
      socket_of(9001, "127.0.0.1:9001", 2001, "two\nlines"),
  };
  sample.containers = {
      ContainerSummary{"c4439e2d7734", "localhost/vc-test:1", "vc-web", "Up 1 second ago",
                       "0.0.0.0:18081->8080/tcp"},
      ContainerSummary{"9f0c1d2e3b4a", "docker.io/library/postgres:16", "db", "Up 2 hours", ""},
  };
  // The engine's figures: one with its CPU %, one without (no previous sample).
  host_inspect::ContainerUsage web_usage;
  web_usage.id = "c4439e2d7734";
  web_usage.name = "vc-web";
  web_usage.cpu_known = true;
  web_usage.cpu_percent = 12.5;
  web_usage.cpu_seconds = 3.25;
  web_usage.memory_bytes = 1048576;
  web_usage.memory_limit_bytes = 8589934592;
  host_inspect::ContainerUsage db_usage;
  db_usage.id = "9f0c1d2e3b4a";
  db_usage.name = "db";
  db_usage.cpu_seconds = 0.5;
  db_usage.memory_bytes = 4096;
  db_usage.memory_limit_bytes = 8589934592;
  sample.usage = {web_usage, db_usage};
  sample.engine_up = true;
  sample.seconds = {0.0012, 0.06, 0.0725};

  ProbeTimings timings;
  record_duration(timings, Probe::ports, microseconds(900));
  record_duration(timings, Probe::ports, milliseconds(1));  // on a bound: in that bucket
  record_duration(timings, Probe::ports, milliseconds(30));
  record_duration(timings, Probe::containers, milliseconds(60));
  record_duration(timings, Probe::engine, std::chrono::seconds(11));  // past the last bound

  EXPECT_EQ(format_metrics(sample, timings.probes, "1.0.0"),
            test_support::read_fixture("metrics/sample.prom"));
}

TEST(Metrics, EmptySampleStillHasEveryFamily) {
  const ProbeTimings timings;
  const std::string text = format_metrics(MetricsSample{}, timings.probes, "1.0.0");
  for (const std::string_view line :
       {"velarion_container_engine_up 0\n", "velarion_listening_sockets 0\n",
        "velarion_running_containers 0\n", "# TYPE velarion_listening_socket_info gauge\n",
        "# TYPE velarion_running_container_info gauge\n",
        "velarion_probe_last_duration_seconds{probe=\"ports\"} 0\n",
        "velarion_probe_duration_seconds_bucket{probe=\"engine\",le=\"+Inf\"} 0\n",
        "velarion_probe_duration_seconds_count{probe=\"ports\"} 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("velarion_listening_socket_info{"), std::string::npos);
}

// One run's text: the same series, its durations as the gauge alone, since
// a histogram rebuilt at every run has no rate.
TEST(Metrics, OneRunHasTheGaugeOfItsDurationsAndNoHistogram) {
  MetricsSample sample;
  sample.ports = {socket_of(22, "0.0.0.0:22", 812, "sshd")};
  sample.seconds = {0.0012, 0.06, 0.0725};
  const std::string once = format_metrics(sample, "1.0.0");
  const ProbeTimings timings;
  const std::string served = format_metrics(sample, timings.probes, "1.0.0");
  EXPECT_TRUE(served.starts_with(once)) << once;
  EXPECT_EQ(once.find("velarion_probe_duration_seconds"), std::string::npos) << once;
  EXPECT_TRUE(
      once.ends_with("# TYPE velarion_probe_last_duration_seconds gauge\n"
                     "velarion_probe_last_duration_seconds{probe=\"ports\"} 0.0012\n"
                     "velarion_probe_last_duration_seconds{probe=\"containers\"} 0.06\n"
                     "velarion_probe_last_duration_seconds{probe=\"engine\"} 0.0725\n"))
      << once;
}

TEST(Metrics, LabelValuesEscapeBackslashQuoteAndLineFeedOnly) {
  const struct {
    std::string_view raw;
    std::string_view escaped;
  } cases[] = {
      {"node", "node"},
      {"a\\b", "a\\\\b"},
      {"\"q\"", "\\\"q\\\""},
      {"x\ny", "x\\ny"},
      {"tab\there\r", "tab\there\r"},
      {"caf\xc3\xa9 \xef\xbf\xbd", "caf\xc3\xa9 \xef\xbf\xbd"},
      {"\\n", "\\\\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_label_value(c.raw), c.escaped) << c.raw;
  }
}

}  // namespace
}  // namespace studio::metrics
