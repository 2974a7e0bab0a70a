// Threads for the work that may wait long (probes that run tools): as many
// as are busy at once, started when none is free and ended after a while
// idle, so that a tool that hangs holds one of them and never a worker, and
// a steady load reuses the same few threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace studio::http {

struct ProbeThreads {
  std::mutex mutex;
  std::condition_variable work_came;
  std::deque<std::function<void()>> jobs;
  std::size_t idle = 0;  // threads waiting for a job
  // Threads beyond this many end after `idle_life` without a job.
  std::size_t kept = 4;
  std::chrono::steady_clock::duration idle_life = std::chrono::seconds(10);
  std::size_t running = 0;  // threads started and not ended
};

// Runs `job`, which must not throw, on a thread of `threads` soon. False when no thread was free
// and none could be started; `job` is then not run. `threads` must outlive
// every thread it starts.
bool run_on_probe_thread(ProbeThreads& threads, std::function<void()> job);

}  // namespace studio::http
