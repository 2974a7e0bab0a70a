// The threads that run a connection's tool calls, off the reader's thread,
// and the one thread that writes replies. Replies of lines read under
// 2024-11-05 come out in request order, from one thread; those of newer
// versions as they are ready, from up to four. Every reply is written whole,
// one line, by the writer, so that neither the reader nor a tool ever waits
// for a client that does not read.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/process.hpp"
#include "mcp/session.hpp"

#include <chrono>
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

// Writes what of a reply line the output takes without waiting: how many
// bytes.
using TryWriteReply = std::function<host_inspect::Result<std::size_t>(std::string_view)>;

// A line's plan on its way through the loop.
struct Job {
  Plan plan;
  host_inspect::CancelFlag flag;
  bool cancelled = false;  // its reply is not wanted any more (under the lock)
};
using JobPtr = std::shared_ptr<Job>;

// The replies on their way out, in the order they are to be written, and
// the lock of the whole loop. The writer thread holds it too, so that a
// writer left blocked in a write when the loop ends finds it still there.
struct Outbox {
  Outbox(WriteReply write, TryWriteReply try_write, std::function<void()> on_failure)
      : m_write(std::move(write)),
        m_try_write(std::move(try_write)),
        m_on_failure(std::move(on_failure)) {}

  WriteReply m_write;
  TryWriteReply m_try_write;           // none: every reply goes through the writer
  std::function<void()> m_on_failure;  // called, without the lock, once a write has failed
  std::mutex m_mutex;                  // this, and the queues of the JobLoop
  std::condition_variable
      m_changed;  // a reply was queued or written, a job ended, or the loop stops
  std::deque<std::string> m_replies;
  std::size_t m_bytes = 0;  // of the replies queued
  bool m_writing = false;   // the writer is in a write
  bool m_closed = false;    // nothing more is written
  std::optional<host_inspect::Error> m_error;
};

// Past this many bytes of replies waiting to be written, the reader reads
// no more until the client has read some: room for thousands of replies
// that a client has not read when it closes the server's input.
inline constexpr std::size_t k_outbox_limit = 64 * 1024 * 1024;

// How long the end of the loop waits for replies already made to be
// written, when it does not wait for every one.
inline constexpr std::chrono::milliseconds k_flush_grace{200};

// The reader hands each plan to submit, and calls cancel, wait_for_room,
// drain and stop; tools and the reader queue replies, which the writer
// writes one at a time. A reply that finds nothing queued before it is
// written at once, as far as `try_write` takes it, so that the writer wakes
// only for what the output cannot take yet. Stopping (or destroying) the
// loop ends the children of the tools still running and joins its threads.
struct JobLoop {
  // `on_failure` is called once a write has failed.
  explicit JobLoop(WriteReply write, std::function<void()> on_failure = {},
                   TryWriteReply try_write = {});
  JobLoop(const JobLoop&) = delete;
  JobLoop& operator=(const JobLoop&) = delete;
  ~JobLoop() { stop(false); }

  // Queues the plan's reply at once, or behind earlier in-order replies, or
  // runs its work on a thread of the loop (on the caller's own when no
  // thread can start); drops it once the loop has stopped.
  void submit(Plan plan);

  // Ends the request `id`'s tool (its child, its reply) whether it runs or waits.
  void cancel(const IdText& id);

  // Waits while more than k_outbox_limit bytes of replies wait to be written.
  void wait_for_room();

  // Waits until every job has been run and its reply written (or a write
  // failed).
  void drain();

  // Drops the jobs not begun, ends the children of those running and waits
  // for their threads; then, with `every_reply`, waits until every reply
  // made has been written, else gives the writer k_flush_grace and leaves
  // it behind if it is still stuck in a write (its replies are dropped).
  void stop(bool every_reply);

  // Whether a write has failed, and its error: nothing is written after it.
  bool write_failed();
  std::optional<host_inspect::Error> write_error();

  // The loop's own steps: queueing one reply (false once a write has failed
  // or the loop has stopped), running one job, a thread's work on one
  // queue, starting a queue's threads, and whether the in-order thread is
  // busy. The lock is held for those that say so.
  bool emit(std::string reply);
  bool emit_locked(std::string reply);
  void run_job(const JobPtr& job);
  void work(std::deque<JobPtr>& queue);
  bool start(std::vector<std::thread>& threads, std::deque<JobPtr>& queue, std::size_t count);
  bool busy_in_order() const;  // locked
  bool idle() const;           // locked: no job waits or runs

  std::shared_ptr<Outbox> m_box;
  std::thread m_writer;            // none when it could not start: replies are then written inline
  std::condition_variable m_wake;  // a job was queued, or the loop stops
  std::deque<JobPtr> m_in_order;
  std::deque<JobPtr> m_any_order;
  std::vector<JobPtr> m_running;
  bool m_stopping = false;
  bool m_stopped = false;
  std::vector<std::thread> m_in_order_threads;
  std::vector<std::thread> m_threads;
};

}  // namespace studio::mcp
