#include "mcp/job_loop.hpp"

#include <algorithm>
#include <system_error>

namespace studio::mcp {

namespace {

// How many tool calls run side by side under the newer protocol versions.
constexpr std::size_t k_tool_threads = 4;

// The writer thread: writes the queued replies in order, until the box is
// closed. After a failed write it writes nothing more.
void write_replies(const std::shared_ptr<Outbox>& box) {
  std::unique_lock lock(box->m_mutex);
  for (;;) {
    box->m_changed.wait(lock, [&] { return box->m_closed || !box->m_replies.empty(); });
    if (box->m_replies.empty()) {
      return;
    }
    std::string reply = std::move(box->m_replies.front());
    box->m_replies.pop_front();
    box->m_bytes -= reply.size();
    box->m_writing = true;
    lock.unlock();
    auto written = box->m_write(reply);
    lock.lock();
    box->m_writing = false;
    if (!written) {
      box->m_error = written.error();
      box->m_replies.clear();
      box->m_bytes = 0;
      box->m_changed.notify_all();
      if (box->m_on_failure) {
        lock.unlock();
        box->m_on_failure();
        lock.lock();
      }
    }
    box->m_changed.notify_all();
  }
}

}  // namespace

JobLoop::JobLoop(WriteReply write, std::function<void()> on_failure, TryWriteReply try_write)
    : m_box(
          std::make_shared<Outbox>(std::move(write), std::move(try_write), std::move(on_failure))) {
  try {
    m_writer = std::thread([box = m_box] { write_replies(box); });
  } catch (const std::system_error&) {
  }
}

bool JobLoop::emit(std::string reply) {
  std::lock_guard lock(m_box->m_mutex);
  return emit_locked(std::move(reply));
}

bool JobLoop::emit_locked(std::string reply) {
  Outbox& box = *m_box;
  if (box.m_error || box.m_closed) {
    return false;
  }
  reply.push_back('\n');
  const auto fail = [&](host_inspect::Error error) {
    box.m_error = std::move(error);
    if (box.m_on_failure) {
      box.m_on_failure();
    }
    return false;
  };
  // Nothing is queued or being written: what the output takes now goes
  // straight out, in order.
  if (box.m_try_write && box.m_replies.empty() && !box.m_writing) {
    auto written = box.m_try_write(reply);
    if (!written) {
      return fail(written.error());
    }
    if (*written == reply.size()) {
      return true;
    }
    reply.erase(0, *written);
  }
  if (!m_writer.joinable()) {
    if (auto written = box.m_write(reply); !written) {
      return fail(written.error());
    }
    return true;
  }
  box.m_bytes += reply.size();
  box.m_replies.push_back(std::move(reply));
  box.m_changed.notify_all();
  return true;
}

std::optional<host_inspect::Error> JobLoop::write_error() {
  std::lock_guard lock(m_box->m_mutex);
  return m_box->m_error;
}

bool JobLoop::write_failed() {
  std::lock_guard lock(m_box->m_mutex);
  return m_box->m_error.has_value();
}

void JobLoop::run_job(const JobPtr& job) {
  std::optional<std::string> reply = job->plan.reply;
  if (job->plan.work) {
    const host_inspect::CancelScope scope(job->flag);
    reply = job->plan.work();
  }
  std::lock_guard lock(m_box->m_mutex);
  if (!job->cancelled && reply) {
    emit_locked(std::move(*reply));
  }
}

void JobLoop::work(std::deque<JobPtr>& queue) {
  for (;;) {
    JobPtr job;
    bool skipped = false;
    {
      std::unique_lock lock(m_box->m_mutex);
      m_wake.wait(lock, [&] { return m_stopping || !queue.empty(); });
      if (queue.empty()) {
        return;
      }
      job = queue.front();
      queue.pop_front();
      skipped = job->cancelled;
      if (!skipped) {
        m_running.push_back(job);
      }
    }
    if (skipped) {
      m_box->m_changed.notify_all();  // drain() may wait for this queue to empty
      continue;
    }
    run_job(job);
    {
      std::lock_guard lock(m_box->m_mutex);
      m_running.erase(std::find(m_running.begin(), m_running.end(), job));
    }
    m_box->m_changed.notify_all();
  }
}

// Starts `count` threads on `queue` once; false when none could start.
bool JobLoop::start(std::vector<std::thread>& threads, std::deque<JobPtr>& queue,
                    std::size_t count) {
  try {
    while (threads.size() < count) {
      threads.emplace_back([this, &queue] { work(queue); });
    }
  } catch (const std::system_error&) {
  }
  return !threads.empty();
}

void JobLoop::submit(Plan plan) {
  const bool in_order = plan.in_order;
  std::unique_lock lock(m_box->m_mutex);
  if (m_stopping) {
    return;
  }
  if (!plan.work && (!in_order || (m_in_order.empty() && !busy_in_order()))) {
    emit_locked(std::move(*plan.reply));
    return;
  }
  auto job = std::make_shared<Job>();
  job->plan = std::move(plan);
  auto& queue = in_order ? m_in_order : m_any_order;
  queue.push_back(job);
  if (!(in_order ? start(m_in_order_threads, m_in_order, 1)
                 : start(m_threads, m_any_order, k_tool_threads))) {
    queue.pop_back();
    lock.unlock();
    run_job(job);  // no thread to spare: run it here
    return;
  }
  lock.unlock();
  m_wake.notify_all();
}

bool JobLoop::busy_in_order() const {
  return std::any_of(m_running.begin(), m_running.end(),
                     [](const JobPtr& job) { return job->plan.in_order; });
}

bool JobLoop::idle() const {
  return m_in_order.empty() && m_any_order.empty() && m_running.empty();
}

void JobLoop::cancel(const IdText& id) {
  std::lock_guard lock(m_box->m_mutex);
  for (const JobPtr& job : m_running) {
    if (job->plan.id == id) {
      job->cancelled = true;
      job->flag.requested = true;
    }
  }
  for (auto* queue : {&m_in_order, &m_any_order}) {
    for (const JobPtr& job : *queue) {
      if (job->plan.id == id) {
        job->cancelled = true;
      }
    }
  }
}

void JobLoop::wait_for_room() {
  std::unique_lock lock(m_box->m_mutex);
  m_box->m_changed.wait(
      lock, [&] { return m_box->m_bytes <= k_outbox_limit || m_box->m_error || m_box->m_closed; });
}

void JobLoop::drain() {
  std::unique_lock lock(m_box->m_mutex);
  m_box->m_changed.wait(lock, [&] {
    return (idle() && m_box->m_replies.empty() && !m_box->m_writing) || m_box->m_error;
  });
}

void JobLoop::stop(bool every_reply) {
  if (m_stopped) {
    return;
  }
  m_stopped = true;
  {
    std::lock_guard lock(m_box->m_mutex);
    m_stopping = true;
    m_in_order.clear();
    m_any_order.clear();
    for (const JobPtr& job : m_running) {
      job->cancelled = true;
      job->flag.requested = true;
    }
  }
  m_wake.notify_all();
  for (auto* threads : {&m_in_order_threads, &m_threads}) {
    for (std::thread& thread : *threads) {
      thread.join();
    }
    threads->clear();
  }
  bool stuck = false;
  {
    std::unique_lock lock(m_box->m_mutex);
    const auto written = [&] {
      return (m_box->m_replies.empty() && !m_box->m_writing) || m_box->m_error;
    };
    if (every_reply) {
      m_box->m_changed.wait(lock, written);
    } else {
      m_box->m_changed.wait_for(lock, k_flush_grace, written);
    }
    m_box->m_closed = true;
    m_box->m_replies.clear();
    m_box->m_bytes = 0;
    stuck = m_box->m_writing;
  }
  m_box->m_changed.notify_all();
  if (m_writer.joinable()) {
    // A writer stuck in a write to a client that does not read would keep
    // the server from ending: it is left to end with the process.
    if (stuck) {
      m_writer.detach();
    } else {
      m_writer.join();
    }
  }
}

}  // namespace studio::mcp
