/*
 * Passes jobs to detached threads through a queue whose mutex also guards the thread counts. A
 * caller queues its job, then wakes an idle thread, starts a new one or leaves the job for a busy
 * one to find.
 */
#include "http/probe_threads.hpp"

#include "runtime/runtime.hpp"

#include <system_error>
#include <thread>

namespace studio::http {

namespace {

void serve_jobs(ProbeThreads& threads) {
  std::unique_lock lock(threads.mutex);
  for (;;) {
    while (threads.jobs.empty()) {
      ++threads.idle;
      const bool came = threads.work_came.wait_for(lock, threads.idle_life,
                                                   [&] { return !threads.jobs.empty(); });
      --threads.idle;
      if (!came && threads.running > threads.kept) {
        // The last of a burst's threads hands back what the burst left.
        const bool last = --threads.running == threads.kept;
        lock.unlock();
        if (last) {
          return_free_memory();
        }
        return;
      }
    }
    auto job = std::move(threads.jobs.front());
    threads.jobs.pop_front();
    lock.unlock();
    job();
    // Destroys what the job captured while the mutex is free, so a destructor may queue another
    // job without deadlock.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace

bool run_on_probe_thread(ProbeThreads& threads, std::function<void()> job) {
  const std::lock_guard lock(threads.mutex);
  threads.jobs.push_back(std::move(job));
  // A woken thread counts as idle until it has the mutex again, so the queue's length is compared:
  // with one idle thread, a second queued job starts another.
  if (threads.jobs.size() <= threads.idle) {
    threads.work_came.notify_one();
    return true;
  }
  if (threads.running >= threads.most && threads.running > 0) {
    return true;  // taken by the first thread that comes free
  }
  try {
    std::thread(serve_jobs, std::ref(threads)).detach();
    ++threads.running;
    return true;
  } catch (const std::system_error&) {
    // The mutex has been held since the push, so the last job is still this one.
    threads.jobs.pop_back();
    return false;
  }
}

}  // namespace studio::http
