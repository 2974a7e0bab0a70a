// One run of a read-only probe for all the requests that want it at once.
// A dashboard refresh from many tabs, or a client polling on many
// connections, asks for the same ports or snapshot many times over; each
// request would start a scan of its own and hold a worker for it. Here a
// request waits for the next run that starts after it came and takes that
// run's answer, so the answer never predates the request and at most one
// run is going at a time. Only a run that goes on for long (a tool that
// hangs until its time limit) is joined by the requests that came during
// it: one that has waited `join_after` for it takes its answer, and so waits
// no longer than a time limit and `join_after`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace studio::http {

template <class T>
struct SharedProbe {
  std::function<T()> probe;
  std::mutex mutex;
  std::condition_variable finished_run;
  std::uint64_t started = 0;   // runs begun
  std::uint64_t finished = 0;  // runs over; `last` is the answer of the latest
  bool running = false;
  // A request that has waited this long for the run going on takes its answer.
  std::chrono::steady_clock::duration join_after = std::chrono::seconds(1);
  std::optional<T> last;
};

// The answer of a run of `shared.probe` that began after this call, or of
// the run that was going on when it came, once it has waited `join_after`
// for that one. Whatever the probe throws reaches the caller that ran it;
// the callers waiting for that run then start one of their own.
template <class T>
T run_shared(SharedProbe<T>& shared) {
  const auto join_at = std::chrono::steady_clock::now() + shared.join_after;
  std::unique_lock lock(shared.mutex);
  std::uint64_t wanted = shared.started + 1;
  for (;;) {
    if (shared.finished >= wanted) {
      return *shared.last;
    }
    if (!shared.running) {
      shared.running = true;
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
    if (wanted <= shared.started) {
      shared.finished_run.wait(lock);
    } else if (shared.finished_run.wait_until(lock, join_at) == std::cv_status::timeout &&
               shared.running && wanted > shared.started) {
      // The run that was going on when this call came still goes on: it hangs.
      wanted = shared.started;
    }
  }
}

// `probe` behind a SharedProbe of its own, as a function to call.
template <class T>
std::function<T()> shared_probe(std::function<T()> probe) {
  auto shared = std::make_shared<SharedProbe<T>>();
  shared->probe = std::move(probe);
  return [shared] { return run_shared(*shared); };
}

}  // namespace studio::http
