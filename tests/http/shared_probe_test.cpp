// Requests that want the same probe at once share its runs, and none of them
// gets an answer read before it asked, unless the run going on hangs.
#include "http/shared_probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using studio::http::run_shared;
using studio::http::SharedProbe;

// A probe whose first run waits until `release` is set; each run answers its number.
struct HeldProbe {
  std::shared_ptr<SharedProbe<int>> shared = std::make_shared<SharedProbe<int>>();
  std::atomic<int> runs{0};
  std::promise<void> first_started;
  std::promise<void> release;
  bool throw_first = false;

  HeldProbe() {
    shared->probe = [this] {
      const int run = ++runs;
      if (run == 1) {
        first_started.set_value();
        release.get_future().wait();
        if (throw_first) {
          throw std::runtime_error("probe failed");
        }
      }
      return run;
    };
  }
};

TEST(SharedProbe, CallersDuringARunGetALaterRunOfTheirOwn) {
  for (const bool throw_first : {false, true}) {
    SCOPED_TRACE(throw_first ? "the first run throws" : "the first run answers");
    HeldProbe probe;
    probe.throw_first = throw_first;
    auto first = std::async(std::launch::async, [&] { return run_shared(probe.shared); });
    probe.first_started.get_future().wait();

    std::vector<std::future<int>> later;
    for (int i = 0; i < 8; ++i) {
      later.push_back(std::async(std::launch::async, [&] { return run_shared(probe.shared); }));
    }
    // Give them time to be waiting for the first run (they must not take its answer either way).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    probe.release.set_value();

    if (throw_first) {
      EXPECT_THROW(first.get(), std::runtime_error);
    } else {
      EXPECT_EQ(first.get(), 1);
    }
    for (auto& each : later) {
      EXPECT_GE(each.get(), 2);
    }
    // The eight that waited share the runs after the first.
    EXPECT_LE(probe.runs.load(), 3);
  }
}

TEST(SharedProbe, CallersDuringARunThatHangsTakeItsAnswer) {
  HeldProbe probe;
  probe.shared->join_after = std::chrono::milliseconds(50);
  auto first = std::async(std::launch::async, [&] { return run_shared(probe.shared); });
  probe.first_started.get_future().wait();
  std::vector<std::future<int>> later;
  for (int i = 0; i < 8; ++i) {
    later.push_back(std::async(std::launch::async, [&] { return run_shared(probe.shared); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  probe.release.set_value();
  EXPECT_EQ(first.get(), 1);
  for (auto& each : later) {
    EXPECT_EQ(each.get(), 1);
  }
  EXPECT_EQ(probe.runs.load(), 1);
}

TEST(SharedProbe, OneCallerAtATimeRunsTheProbeEachTime) {
  auto shared = std::make_shared<SharedProbe<int>>();
  int runs = 0;
  shared->probe = [&] { return ++runs; };
  EXPECT_EQ(run_shared(shared), 1);
  EXPECT_EQ(run_shared(shared), 2);
  EXPECT_EQ(studio::http::shared_probe<int>([] { return 7; })(), 7);
}

}  // namespace
