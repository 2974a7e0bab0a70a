// `metrics --output` and `metrics --listen` through the built program: the
// file replaced whole or left alone, links, devices and pipes written where
// they point, leftovers cleared, and the failures they report.
#include "files.hpp"
#include "listener.hpp"
#include "metrics/metrics.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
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

bool is_metrics_text(const std::string& text) {
  return text.starts_with("# HELP velarion_build_info ") &&
         text.ends_with("velarion_probe_last_duration_seconds{probe=\"engine\"} " +
                        text.substr(text.rfind(' ') + 1));
}

TEST(MetricsOutput, ReplacesTheFileWholeKeepingItsModeAndLeavesNothingElse) {
  const fs::path dir = test_support::make_temp_dir("vc-metrics-");
  const fs::path file = dir / "velarion.prom";
  test_support::write_file(file, "old contents\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto run = run_studio({"metrics", "--output", file.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  const std::string text = test_support::read_file(file);
  EXPECT_TRUE(is_metrics_text(text)) << text;
  // One run's text: the durations as a gauge, no histogram.
  EXPECT_EQ(text.find("velarion_probe_duration_seconds"), std::string::npos) << text;
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"velarion.prom"});
  fs::remove_all(dir);
}

// Where -o points: a link is followed and its target replaced (the link
// stays), a character device or a FIFO is written in place, as a shell's `>`
// would; nothing there becomes a regular file.
TEST(MetricsOutput, WritesThroughLinksAndIntoDevicesAndPipes) {
  const fs::path dir = test_support::make_temp_dir("vc-metrics-");
  fs::create_directory(dir / "real");
  test_support::write_file(dir / "real" / "velarion.prom", "old\n");
  fs::create_symlink(dir / "real" / "velarion.prom", dir / "link.prom");
  fs::create_symlink("real/dangling.prom", dir / "dangling.prom");
  fs::create_symlink("/proc/self/fd/1", dir / "stdout.prom");

  for (const char* name : {"link.prom", "dangling.prom"}) {
    const auto run = run_studio({"metrics", "-o", (dir / name).string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
  }
  EXPECT_TRUE(is_metrics_text(test_support::read_file(dir / "real" / "velarion.prom")));
  EXPECT_TRUE(is_metrics_text(test_support::read_file(dir / "real" / "dangling.prom")));
  EXPECT_EQ(files_in(dir / "real"), (std::vector<std::string>{"dangling.prom", "velarion.prom"}));

  // The program's own standard output, through a link and as a device.
  for (const fs::path& target : {dir / "stdout.prom", fs::path("/dev/stdout")}) {
    const auto run = run_studio({"metrics", "-o", target.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(is_metrics_text(run.out)) << target << ": " << run.out;
  }
  const auto to_null = run_studio({"metrics", "-o", "/dev/null"});
  EXPECT_EQ(to_null.status, 0) << to_null.err;
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  const fs::path fifo = dir / "pipe.prom";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string piped;
  std::thread reader([&] { piped = test_support::read_file(fifo); });
  const auto to_fifo = run_studio({"metrics", "-o", fifo.string()});
  reader.join();
  EXPECT_EQ(to_fifo.status, 0) << to_fifo.err;
  EXPECT_TRUE(is_metrics_text(piped)) << piped;
  EXPECT_TRUE(fs::is_fifo(fifo));
  fs::remove_all(dir);
}

TEST(MetricsOutput, FailuresNameTheFileAndLeaveNoTemporaryFile) {
  const fs::path dir = test_support::make_temp_dir("vc-metrics-");
  fs::create_directory(dir / "a-folder.prom");
  fs::create_symlink("a-folder.prom", dir / "folder-link.prom");
  const struct {
    fs::path target;
    std::string error;
  } cases[] = {
      {dir / "missing" / "velarion.prom", "Error: Cannot write " +
                                              (dir / "missing" / "velarion.prom").string() +
                                              ": `open` failed: No such file or directory\n"},
      {dir / "a-folder.prom",
       "Error: Cannot write " + (dir / "a-folder.prom").string() + ": it is a folder\n"},
      {dir / "folder-link.prom",
       "Error: Cannot write " + (dir / "folder-link.prom").string() + ": it is a folder\n"},
  };
  for (const auto& c : cases) {
    const auto run = run_studio({"metrics", "-o", c.target.string()});
    EXPECT_EQ(run.status, 1) << c.target;
    EXPECT_EQ(run.out, "") << c.target;
    EXPECT_EQ(run.err, c.error);
  }
  const auto empty = run_studio({"metrics", "-o", ""});
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.out, "");
  EXPECT_TRUE(empty.err.starts_with("error: invalid value '' for '--output <FILE>'")) << empty.err;
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"a-folder.prom", "folder-link.prom"}));
  fs::remove_all(dir);
}

// A run killed while it wrote leaves its new file; the next run removes it,
// but only this program's names for this file, and never one that another
// run is writing (it holds it locked) or has just made.
TEST(MetricsOutput, TheNextRunRemovesLeftoversOfKilledRunsOnly) {
  const fs::path dir = test_support::make_temp_dir("vc-metrics-");
  const fs::path file = dir / "velarion.prom";
  const auto leftover = [&](const std::string& name, bool old) {
    test_support::write_file(dir / name, "half a text");
    if (old) {
      fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    }
  };
  leftover(".velarion.prom.0123456789abcdef.tmp", true);   // a killed run's
  leftover(".velarion.prom.fedcba9876543210.tmp", false);  // just made by another run
  leftover(".velarion.prom.00000000000000ff.tmp", true);   // another run is writing it
  leftover(".other.prom.0123456789abcdef.tmp", true);      // another file's
  leftover(".velarion.prom.0123.tmp", true);               // not this program's name
  leftover("velarion.prom.0123456789abcdef.tmp", true);
  const host_inspect::UniqueFd writing(
      ::open((dir / ".velarion.prom.00000000000000ff.tmp").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(writing.get(), LOCK_EX), 0);

  const auto run = run_studio({"metrics", "-o", file.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{
                               ".other.prom.0123456789abcdef.tmp",
                               ".velarion.prom.00000000000000ff.tmp",
                               ".velarion.prom.0123.tmp",
                               ".velarion.prom.fedcba9876543210.tmp",
                               "velarion.prom",
                               "velarion.prom.0123456789abcdef.tmp",
                           }));
  fs::remove_all(dir);
}

TEST(MetricsListen, AnAddressInUseFailsWithTheSystemsReason) {
  const test_support::Listener taken = test_support::listen_on({});
  const std::string address = "127.0.0.1:" + std::to_string(taken.port);
  const auto run = run_studio({"metrics", "--listen", address});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: Failed to bind on " + address + ": Address already in use\n");

  // A host name is tried at each address it resolves to, and named with them.
  const auto named = run_studio({"metrics", "--listen", "localhost:" + std::to_string(taken.port)});
  EXPECT_EQ(named.status, 1);
  EXPECT_TRUE(named.err.starts_with(
      "Error: Failed to bind on localhost:" + std::to_string(taken.port) + " (127.0.0.1"))
      << named.err;
  const auto unknown = run_studio({"metrics", "--listen", "nosuch.invalid:9464"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.err.starts_with(
      "Error: Failed to bind on nosuch.invalid:9464: the name nosuch.invalid does not resolve"))
      << unknown.err;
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
