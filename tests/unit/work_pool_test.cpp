#include "host_inspect/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace host_inspect {
namespace {

using namespace std::chrono_literals;

// Holds every pool thread in work of its own until it goes out of scope.
class BusyPool {
 public:
  BusyPool() {
    for (unsigned i = 0; i < k_max_pool_threads; ++i) {
      m_blockers.emplace_back([this] {
        std::unique_lock lock(m_mutex);
        ++m_started;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
      });
    }
    std::unique_lock lock(m_mutex);
    m_all_started =
        m_changed.wait_for(lock, 10s, [this] { return m_started == k_max_pool_threads; });
  }
  BusyPool(const BusyPool&) = delete;
  BusyPool& operator=(const BusyPool&) = delete;
  ~BusyPool() {
    {
      const std::lock_guard lock(m_mutex);
      m_released = true;
      m_changed.notify_all();
    }
    for (auto& blocker : m_blockers) {
      blocker.finish();
    }
  }
  bool all_started() const { return m_all_started; }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  unsigned m_started = 0;
  bool m_released = false;
  bool m_all_started = false;
  std::vector<PoolWork> m_blockers;
};

TEST(WorkPoolTest, CallerRunsWorkThatNoPoolThreadHasStarted) {
  const BusyPool busy;
  ASSERT_TRUE(busy.all_started()) << "the pool did not start its threads";
  // Every pool thread is taken: the work runs here, at once, instead of
  // waiting for one to come free.
  auto ran_on = start_in_pool([] { return std::this_thread::get_id(); }, std::thread::id());
  EXPECT_EQ(ran_on.get(), std::this_thread::get_id());
}

// Work that tells when it has begun, and then does `rest`.
template <typename Rest>
struct ReportedStart {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  std::thread::id ran_on;
  Rest rest;

  explicit ReportedStart(Rest r) : rest(std::move(r)) {}
  auto operator()() {
    {
      const std::lock_guard lock(mutex);
      started = true;
      ran_on = std::this_thread::get_id();
      changed.notify_all();
    }
    return rest();
  }
  bool wait_started() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [this] { return started; });
  }
};

TEST(WorkPoolTest, ExceptionsStayInsideTheWork) {
  const auto throw_error = [] {
    throw std::runtime_error("probe failed");
    return 1;
  };
  // Begun by a pool thread before the caller asks for it: the value is the
  // fallback, and the pool thread serves on.
  for (unsigned i = 0; i < 2 * k_max_pool_threads; ++i) {
    ReportedStart work(throw_error);
    auto value = start_in_pool([&work] { return work(); }, -1);
    ASSERT_TRUE(work.wait_started());
    EXPECT_NE(work.ran_on, std::this_thread::get_id());
    EXPECT_EQ(value.get(), -1);
  }
  ReportedStart other([] { throw 42; });
  PoolWork thrown([&other] { other(); });
  ASSERT_TRUE(other.wait_started());
  EXPECT_FALSE(thrown.finish());

  // Run by the caller, the same.
  {
    const BusyPool busy;
    ASSERT_TRUE(busy.all_started());
    auto value = start_in_pool(throw_error, -1);
    EXPECT_EQ(value.get(), -1);
    PoolWork work([] { throw std::bad_alloc(); });
    EXPECT_FALSE(work.finish());
  }

  ReportedStart after([] { return 7; });
  auto value = start_in_pool([&after] { return after(); }, -1);
  ASSERT_TRUE(after.wait_started());
  EXPECT_NE(after.ran_on, std::this_thread::get_id());
  EXPECT_EQ(value.get(), 7);
}

// Threads are counted in /proc/self/task, which only Linux has.
#if defined(__linux__)

std::size_t count_threads() {
  const auto entries = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

TEST(WorkPoolTest, SixtyFourCallersShareAFixedNumberOfThreads) {
  constexpr int k_callers = 64;
  constexpr int k_pieces = 8;
  // A thread started and ended first, so that any thread a sanitizer's
  // runtime starts with the first one is counted here.
  std::thread([] {}).join();
  const std::size_t before = count_threads();
  std::atomic<int> done{0};
  std::latch all_queued(k_callers);
  std::latch go(1);
  std::vector<std::thread> callers;
  for (int c = 0; c < k_callers; ++c) {
    callers.emplace_back([&] {
      std::vector<PoolWork> pieces;
      for (int p = 0; p < k_pieces; ++p) {
        pieces.emplace_back([&done] {
          std::this_thread::sleep_for(2ms);
          done.fetch_add(1);
        });
      }
      all_queued.count_down();
      go.wait();
      for (auto& piece : pieces) {
        piece.finish();
      }
    });
  }
  // All 512 pieces handed out at once, and then done.
  all_queued.wait();
  std::size_t peak = count_threads();
  go.count_down();
  std::atomic<bool> joined{false};
  std::thread watcher([&] {
    while (!joined.load()) {
      peak = std::max(peak, count_threads());
      std::this_thread::sleep_for(100us);
    }
  });
  for (auto& caller : callers) {
    caller.join();
  }
  joined.store(true);
  watcher.join();
  EXPECT_EQ(done.load(), k_callers * k_pieces);
  // This thread, the watcher, the callers and the pool; nothing per piece.
  EXPECT_GE(peak, before + k_callers);
  EXPECT_LE(peak, before + 1 + k_callers + k_max_pool_threads);
}

#endif

}  // namespace
}  // namespace host_inspect
