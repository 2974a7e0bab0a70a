// The threads that run a connection's tool calls, off the reader's thread,
// and the one place replies are written. Replies of lines read under
// 2024-11-05 come out in request order, from one thread; those of newer
// versions as they are ready, from up to four. Every reply is written whole,
// one line, under the writer's lock.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/json.hpp"
#include "host_inspect/process.hpp"
#include "mcp/session.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace studio::mcp {

// Writes one reply line, line feed included, in full.
using WriteReply = std::function<host_inspect::Result<void>(std::string_view)>;

// A line's plan on its way through the loop.
struct Job {
  Plan plan;
  host_inspect::CancelFlag flag;
  bool cancelled = false;  // its reply is not wanted any more (under m_mutex)
};
using JobPtr = std::shared_ptr<Job>;

// The reader hands each plan to submit, and calls cancel, drain and stop;
// `write` is called from the loop's threads and the reader, one call at a
// time. Stopping (or destroying) the loop ends the children of the tools
// still running and joins its threads.
struct JobLoop {
  explicit JobLoop(const WriteReply& write) : m_write(write) {}
  JobLoop(const JobLoop&) = delete;
  JobLoop& operator=(const JobLoop&) = delete;
  ~JobLoop() { stop(); }

  // Writes the plan's reply at once, or queues it behind earlier in-order
  // replies, or runs its work on a thread of the loop (on the caller's own
  // when no thread can start).
  void submit(Plan plan);

  // Ends the request `id`'s tool (its child, its reply) whether it runs or waits.
  void cancel(const host_inspect::JsonObject& id);

  // Waits until every job has been run and its reply written (or a write
  // failed).
  void drain();

  // Drops the jobs not begun, ends the children of those running, and waits
  // for the threads to end.
  void stop();

  // Whether a write has failed, and its error: nothing is written after it.
  bool write_failed();
  std::optional<host_inspect::Error> write_error();

  // The loop's own steps: writing one reply and its line feed (false once
  // any write has failed), running one job, a thread's work on one queue,
  // starting a queue's threads, and whether the in-order thread is busy.
  bool emit(std::string reply);
  void run_job(const JobPtr& job);
  void work(std::deque<JobPtr>& queue);
  bool start(std::vector<std::thread>& threads, std::deque<JobPtr>& queue, std::size_t count);
  bool busy_in_order() const;

  const WriteReply& m_write;
  std::mutex m_write_mutex;  // the writer's lock: one reply at a time
  std::optional<host_inspect::Error> m_write_error;

  std::mutex m_mutex;                 // the queues, m_running, the jobs' `cancelled`
  std::condition_variable m_wake;     // a job was queued, or the loop stops
  std::condition_variable m_changed;  // a job ended
  std::deque<JobPtr> m_in_order;
  std::deque<JobPtr> m_any_order;
  std::vector<JobPtr> m_running;
  bool m_stopping = false;
  std::vector<std::thread> m_in_order_threads;
  std::vector<std::thread> m_threads;
};

}  // namespace studio::mcp
