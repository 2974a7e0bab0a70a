// Requests that want the same probe at once share its runs, and none of them
// gets an answer read before it asked, unless the run going on hangs.
#include "http/shared_probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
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

// Where await_shared makes its runs: a thread of its own for each, counted.
struct CountedThreads {
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  std::mutex mutex;

  studio::http::RunElsewhere run_elsewhere() {
    return [this](std::function<void()> job) {
      const std::lock_guard lock(mutex);
      ++started;
      threads.emplace_back(std::move(job));
      return true;
    };
  }
  ~CountedThreads() {
    for (auto& thread : threads) {
      thread.join();
    }
  }
};

// Requests that wait without a thread: what each takes, under the same
// rules as a caller that waits on a thread.
struct Waiting {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<studio::http::Clock::time_point>> began;  // one per ready

  studio::http::ReadyHandler handler() {
    return [this](std::optional<studio::http::Clock::time_point> run_began) {
      const std::lock_guard lock(mutex);
      began.push_back(run_began);
      changed.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return began.size() >= count; });
  }
};

TEST(SharedProbe, RequestsWaitingWithoutAThreadShareOneRunOnOneThread) {
  using studio::http::ArrivalScope;
  using studio::http::await_shared;
  using studio::http::Clock;
  struct Case {
    const char* what;
    std::chrono::milliseconds join_after;
    int answer;  // what the waiters' own calls then get, run 1 or 2
  };
  for (const Case& c : {Case{"a run that ends soon: the next one", std::chrono::seconds(10), 2},
                        Case{"a run that hangs: its answer", std::chrono::milliseconds(50), 1}}) {
    SCOPED_TRACE(c.what);
    HeldProbe probe;
    probe.shared->join_after = c.join_after;
    CountedThreads threads;
    Waiting first;
    await_shared(probe.shared, Clock::now(), threads.run_elsewhere(), first.handler());
    probe.first_started.get_future().wait();

    constexpr std::size_t k_waiters = 1000;
    const Clock::time_point arrived = Clock::now();
    Waiting later;
    for (std::size_t i = 0; i < k_waiters; ++i) {
      await_shared(probe.shared, arrived, threads.run_elsewhere(), later.handler());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(later.began.empty()) << "nobody takes a run's answer before it ends";
    probe.release.set_value();
    ASSERT_TRUE(first.wait_for(1));
    ASSERT_TRUE(later.wait_for(k_waiters));

    EXPECT_EQ(probe.runs.load(), c.answer) << "one run for all the waiters";
    EXPECT_EQ(threads.started.load(), 1) << "their run is made on the first run's thread";
    for (const auto& began : later.began) {
      ASSERT_TRUE(began.has_value());
      const ArrivalScope arrival(*began);
      EXPECT_EQ(run_shared(probe.shared), c.answer) << "a request's own call takes it at once";
    }
    EXPECT_EQ(probe.runs.load(), c.answer);
  }
}

TEST(SharedProbe, ARunThatThrowsLeavesItsWaitersToRunTheirOwn) {
  HeldProbe probe;
  probe.throw_first = true;
  probe.release.set_value();
  CountedThreads threads;
  Waiting waiting;
  studio::http::await_shared(probe.shared, studio::http::Clock::now(), threads.run_elsewhere(),
                             waiting.handler());
  ASSERT_TRUE(waiting.wait_for(1));
  EXPECT_FALSE(waiting.began.front().has_value());
  EXPECT_EQ(run_shared(probe.shared), 2);
}

// A run made by a call (run_shared) that requests come to wait for without
// a thread: whether it answers or throws, its end starts their run elsewhere.
TEST(SharedProbe, ACallsRunEndsByStartingTheRunItsWaitersWantElsewhere) {
  for (const bool throw_first : {false, true}) {
    SCOPED_TRACE(throw_first ? "the call's run throws" : "the call's run answers");
    HeldProbe probe;
    probe.throw_first = throw_first;
    probe.shared->join_after = std::chrono::seconds(10);
    auto first = std::async(std::launch::async, [&] { return run_shared(probe.shared); });
    probe.first_started.get_future().wait();
    CountedThreads threads;
    Waiting waiting;
    studio::http::await_shared(probe.shared, studio::http::Clock::now(), threads.run_elsewhere(),
                               waiting.handler());
    probe.release.set_value();
    if (throw_first) {
      EXPECT_THROW(first.get(), std::runtime_error);
    } else {
      EXPECT_EQ(first.get(), 1);
    }
    ASSERT_TRUE(waiting.wait_for(1));
    ASSERT_TRUE(waiting.began.front().has_value()) << "the run after the call's answers it";
    EXPECT_EQ(threads.started.load(), 1);
    const studio::http::ArrivalScope arrival(*waiting.began.front());
    EXPECT_EQ(run_shared(probe.shared), 2);
    EXPECT_EQ(probe.runs.load(), 2);
  }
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
