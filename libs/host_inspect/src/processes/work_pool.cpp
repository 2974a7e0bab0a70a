#include "host_inspect/work_pool.hpp"

#include "processes/child_control.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace host_inspect {

enum class TaskState { queued, running, done };

struct PoolTask {
  std::function<void()> work;
  CancelFlags cancel_flags;             // those of the thread that handed the work over
  TaskState state = TaskState::queued;  // guarded by the pool's mutex
  bool completed = false;               // written by the runner before done
  std::condition_variable done;
};

namespace {

struct Pool {
  std::mutex mutex;
  std::condition_variable queued;
  std::deque<std::shared_ptr<PoolTask>> queue;
  unsigned threads = 0;  // started, and not failed to start
  unsigned idle = 0;     // waiting for work
};

// Never destroyed: its threads wait on it until the process ends.
Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

// Runs the work of a task that has been taken out of the queue and lets go
// of what it holds; nothing it throws leaves here.
void run(PoolTask& task) {
  try {
    const CarriedCancelFlags carried(std::move(task.cancel_flags));
    task.work();
    task.completed = true;
  } catch (...) {
    task.completed = false;
  }
  task.work = nullptr;
}

void mark_done(Pool& pool, PoolTask& task) {
  const std::lock_guard lock(pool.mutex);
  task.state = TaskState::done;
  task.done.notify_all();
}

// A pool thread with nothing to do for this long ends: a server that took
// one snapshot at its start keeps no idle threads beside its workers.
constexpr auto k_idle_life = std::chrono::seconds(10);

void serve(Pool& pool) {
  std::unique_lock lock(pool.mutex);
  for (;;) {
    ++pool.idle;
    const bool came =
        pool.queued.wait_for(lock, k_idle_life, [&pool] { return !pool.queue.empty(); });
    --pool.idle;
    if (!came) {
      --pool.threads;
      return;
    }
    const std::shared_ptr<PoolTask> task = std::move(pool.queue.front());
    pool.queue.pop_front();
    task->state = TaskState::running;
    lock.unlock();
    run(*task);
    mark_done(pool, *task);
    lock.lock();
  }
}

}  // namespace

PoolWork::PoolWork(std::function<void()> work) : m_task(std::make_shared<PoolTask>()) {
  m_task->work = std::move(work);
  m_task->cancel_flags = current_cancel_flags();
  Pool& shared = pool();
  bool start_thread = false;
  {
    const std::lock_guard lock(shared.mutex);
    shared.queue.push_back(m_task);
    if (shared.idle < shared.queue.size() && shared.threads < k_max_pool_threads) {
      ++shared.threads;
      start_thread = true;
    } else {
      shared.queued.notify_one();
    }
  }
  if (start_thread) {
    try {
      std::thread([&shared] { serve(shared); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the caller runs the work when it needs it.
      const std::lock_guard lock(shared.mutex);
      --shared.threads;
    }
  }
}

PoolWork& PoolWork::operator=(PoolWork&& other) noexcept {
  if (this != &other) {
    finish();
    m_task = std::move(other.m_task);
  }
  return *this;
}

bool PoolWork::finish() {
  if (!m_task) {
    return true;
  }
  const std::shared_ptr<PoolTask> task = std::move(m_task);
  Pool& shared = pool();
  std::unique_lock lock(shared.mutex);
  if (task->state == TaskState::queued) {
    // Not started by any pool thread: run it here rather than wait behind
    // other callers' work.
    const auto at = std::find(shared.queue.begin(), shared.queue.end(), task);
    if (at != shared.queue.end()) {
      shared.queue.erase(at);
    }
    task->state = TaskState::running;
    lock.unlock();
    run(*task);
    lock.lock();
    task->state = TaskState::done;
  } else {
    task->done.wait(lock, [&task] { return task->state == TaskState::done; });
  }
  return task->completed;
}

}  // namespace host_inspect
