// One run of a read-only probe for all the requests that want it at once.
// A dashboard refresh from many tabs, or a client polling on many
// connections, asks for the same ports or snapshot many times over; each
// request would start a scan of its own and hold a worker for it. Here a
// request waits for the next run that starts after it came and takes that
// run's answer, so the answer never predates the request and at most one
// run is going at a time. Only a run that has already gone on for long (a
// tool that hangs until its time limit) is joined by the requests that come
// during it: they take its answer, and so wait at most one time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace studio::ui {

template <class T>
struct SharedProbe {
  std::function<T()> probe;
  std::mutex mutex;
  std::condition_variable finished_run;
  std::uint64_t started = 0;   // runs begun
  std::uint64_t finished = 0;  // runs over; `last` is the answer of the latest
  bool running = false;
  std::chrono::steady_clock::time_point run_began;
  // A run that has gone on this long when a request comes is joined by it.
  std::chrono::steady_clock::duration join_after = std::chrono::seconds(1);
  std::optional<T> last;
};

// The answer of a run of `shared.probe` that began after this call, or of
// the run going on since `join_after` or longer. Whatever the probe throws
// reaches the caller that ran it; the callers waiting for that run then
// start one of their own.
template <class T>
T run_shared(SharedProbe<T>& shared) {
  std::unique_lock lock(shared.mutex);
  const bool join = shared.running &&
                    std::chrono::steady_clock::now() - shared.run_began >= shared.join_after;
  const std::uint64_t wanted = join ? shared.started : shared.started + 1;
  for (;;) {
    if (shared.finished >= wanted) {
      return *shared.last;
    }
    if (!shared.running) {
      shared.running = true;
      shared.run_began = std::chrono::steady_clock::now();
      const std::uint64_t run = ++shared.started;
      lock.unlock();
      std::optional<T> answer;
      try {
        answer.emplace(shared.probe());
      } catch (...) {
        lock.lock();
        shared.running = false;
        shared.finished_run.notify_all();
        throw;
      }
      lock.lock();
      shared.last = std::move(answer);
      shared.finished = run;
      shared.running = false;
      shared.finished_run.notify_all();
      return *shared.last;
    }
    shared.finished_run.wait(lock);
  }
}

// `probe` behind a SharedProbe of its own, as a function to call.
template <class T>
std::function<T()> shared_probe(std::function<T()> probe) {
  auto shared = std::make_shared<SharedProbe<T>>();
  shared->probe = std::move(probe);
  return [shared] { return run_shared(*shared); };
}

}  // namespace studio::ui
