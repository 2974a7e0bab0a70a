// Threads for the work that may wait long (probes that run tools): as many
// as are busy at once up to `most`, started when none is free and ended
// after a while idle, so that a tool that hangs holds one of them and never
// a worker, and a steady load reuses the same few threads. Past `most` jobs
// wait their turn: requests that wait for a shared run hold no thread
// (shared_probe.hpp), so only probes of their own (a kill, a port's report)
// queue here.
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
  // The most threads at once; jobs beyond them wait for one to come free.
  std::size_t most = 16;
};

// Runs `job`, which must not throw, on a thread of `threads` soon (once one
// is free, when `most` run). False when no thread was free and none could be
// started; `job` is then not run. `threads` must outlive
// every thread it starts.
bool run_on_probe_thread(ProbeThreads& threads, std::function<void()> job);

}  // namespace studio::http
