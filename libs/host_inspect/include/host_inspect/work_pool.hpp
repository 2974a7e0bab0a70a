// The core's one source of parallelism: a small pool of threads for the whole
// process, started on first use, ended after a while idle and never larger
// than k_max_pool_threads, that every probe and every caller shares.
// Whoever needs a piece of work
// done never waits for it to be picked up: work that no pool thread has
// started yet is run by the caller itself. Work runs under the cancel flags
// (CancelScope) of the thread that handed it over.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace host_inspect {

// The most threads the pool runs, however many callers hand it work.
inline constexpr unsigned k_max_pool_threads = 4;

// The processors this process may run on, at least 1: its affinity mask
// (`taskset`, a container's cpuset), within the CPU quota of its cgroup
// (`cpu.max`) where one is set; on Windows the process's affinity mask. Not
// the machine's processors: every thread count is sized from this. Read
// once, at the first call.
[[nodiscard]] unsigned usable_cpus();

struct PoolTask;

// One piece of work handed to the pool. finish() runs it on the calling
// thread when no pool thread has started it, or else waits until it is done;
// the destructor does the same, so the work never outlives what it refers
// to. An exception thrown by the work ends it where it runs and goes no
// further: finish() then says false.
class PoolWork {
 public:
  PoolWork() = default;
  // Queues `work`, starting a pool thread for it when none is free and the
  // pool is not full.
  explicit PoolWork(std::function<void()> work);
  PoolWork(PoolWork&& other) noexcept = default;
  PoolWork& operator=(PoolWork&& other) noexcept;
  PoolWork(const PoolWork&) = delete;
  PoolWork& operator=(const PoolWork&) = delete;
  ~PoolWork() { finish(); }

  // True when the work ran to its end (or there was none).
  bool finish();

 private:
  std::shared_ptr<PoolTask> m_task;
};

// A value the pool computes: what `work` returns, or `fallback` when it throws.
template <typename T>
struct PoolValue {
  std::shared_ptr<T> value;
  PoolWork work;

  T get() {
    work.finish();
    return std::move(*value);
  }
};

template <typename T, typename Work>
PoolValue<T> start_in_pool(Work work, T fallback) {
  auto value = std::make_shared<T>(std::move(fallback));
  PoolWork started([value, work = std::move(work)]() mutable { *value = work(); });
  return PoolValue<T>{std::move(value), std::move(started)};
}

}  // namespace host_inspect
