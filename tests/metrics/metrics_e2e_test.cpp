// `metrics --output` and `metrics --listen` through the built program: the
// file replaced whole or left alone, and the failures they report.
#include "files.hpp"
#include "listener.hpp"
#include "metrics/metrics.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::run_studio;

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MetricsOutput, ReplacesTheFileWholeAndLeavesNothingElse) {
  const fs::path dir = test_support::make_temp_dir("vc-metrics-");
  const fs::path file = dir / "velarion.prom";
  test_support::write_file(file, "old contents\n");
  const auto run = run_studio({"metrics", "--output", file.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  const std::string text = test_support::read_file(file);
  EXPECT_TRUE(text.starts_with("# HELP velarion_build_info ")) << text;
  EXPECT_TRUE(text.ends_with("velarion_probe_duration_seconds_count{probe=\"engine\"} 1\n"))
      << text;
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"velarion.prom"});
  fs::remove_all(dir);
}

TEST(MetricsOutput, FailuresNameTheFileAndLeaveNoTemporaryFile) {
  const fs::path dir = test_support::make_temp_dir("vc-metrics-");
  fs::create_directory(dir / "a-folder.prom");
  const struct {
    fs::path target;
    std::string error;
  } cases[] = {
      {dir / "missing" / "velarion.prom", "Error: Cannot write " +
                                              (dir / "missing" / "velarion.prom").string() +
                                              ": `open` failed: No such file or directory\n"},
      {dir / "a-folder.prom", "Error: Cannot write " + (dir / "a-folder.prom").string() +
                                  ": `rename` failed: Is a directory\n"},
  };
  for (const auto& c : cases) {
    const auto run = run_studio({"metrics", "-o", c.target.string()});
    EXPECT_EQ(run.status, 1) << c.target;
    EXPECT_EQ(run.out, "") << c.target;
    EXPECT_EQ(run.err, c.error);
  }
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"a-folder.prom"});
  fs::remove_all(dir);
}

TEST(MetricsListen, AnAddressInUseFailsWithTheSystemsReason) {
  const test_support::Listener taken = test_support::listen_on({});
  const std::string address = "127.0.0.1:" + std::to_string(taken.port);
  const auto run = run_studio({"metrics", "--listen", address});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: Failed to bind on " + address + ": Address already in use\n");
}

// Collections on several threads at once add every duration to the same
// histograms, none lost.
TEST(MetricsCollection, ConcurrentCollectionsCountEveryProbe) {
  studio::metrics::ProbeTimings timings;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back(
        [&timings] { EXPECT_TRUE(studio::metrics::collect_metrics(timings).has_value()); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const auto& histogram : timings.probes) {
    EXPECT_EQ(histogram.count, 4u);
  }
  const auto text = studio::metrics::collect_metrics(timings);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("velarion_probe_duration_seconds_count{probe=\"ports\"} 5\n"),
            std::string::npos)
      << *text;
}

}  // namespace
