// Probe threads: jobs that wait do not hold up the others up to the most
// threads, a steady stream of jobs reuses one thread, and threads beyond
// those kept end when idle.
#include "http/probe_threads.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using studio::http::ProbeThreads;
using studio::http::run_on_probe_thread;

std::size_t running(ProbeThreads& threads) {
  const std::lock_guard lock(threads.mutex);
  return threads.running;
}

// Waits (at most 2 s) until no more than `count` threads run.
void wait_until_running(ProbeThreads& threads, std::size_t count) {
  for (int i = 0; i < 100 && running(threads) > count; ++i) {
    std::this_thread::sleep_for(20ms);
  }
}

// Ends every thread, which must not outlive `threads`.
void end_all(ProbeThreads& threads) {
  {
    const std::lock_guard lock(threads.mutex);
    threads.kept = 0;
  }
  wait_until_running(threads, 0);
  ASSERT_EQ(running(threads), 0U);
}

TEST(ProbeThreads, JobsThatWaitRunSideBySideAndIdleThreadsEnd) {
  ProbeThreads threads;
  threads.kept = 1;
  threads.idle_life = 100ms;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::vector<std::promise<void>> started(6);
  for (auto& each : started) {
    ASSERT_TRUE(run_on_probe_thread(threads, [&each, released] {
      each.set_value();
      released.wait();
    }));
  }
  for (auto& each : started) {
    EXPECT_EQ(each.get_future().wait_for(5s), std::future_status::ready);
  }
  EXPECT_EQ(running(threads), 6U);
  release.set_value();
  wait_until_running(threads, 1);
  EXPECT_EQ(running(threads), 1U) << "the one kept stays";
  end_all(threads);
}

TEST(ProbeThreads, OneJobAfterAnotherReusesOneThread) {
  ProbeThreads threads;
  threads.idle_life = 100ms;
  for (int i = 0; i < 20; ++i) {
    std::promise<std::thread::id> ran;
    ASSERT_TRUE(
        run_on_probe_thread(threads, [&ran] { ran.set_value(std::this_thread::get_id()); }));
    ran.get_future().wait();
    // The job's thread is idle again once it waits for the next.
    for (int j = 0; j < 2000; ++j) {
      {
        const std::lock_guard lock(threads.mutex);
        if (threads.idle == threads.running) {
          break;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(running(threads), 1U);
  end_all(threads);
}

TEST(ProbeThreads, PastTheMostJobsWaitForAThreadToComeFree) {
  ProbeThreads threads;
  threads.most = 2;
  threads.idle_life = 100ms;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::vector<std::promise<void>> done(6);
  for (auto& each : done) {
    ASSERT_TRUE(run_on_probe_thread(threads, [&each, released] {
      released.wait();
      each.set_value();
    }));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(running(threads), 2U);
  release.set_value();
  for (auto& each : done) {
    EXPECT_EQ(each.get_future().wait_for(5s), std::future_status::ready);
  }
  end_all(threads);
}

}  // namespace
