#include "mcp/job_loop.hpp"

#include <algorithm>
#include <system_error>

namespace studio::mcp {

namespace {

// How many tool calls run side by side under the newer protocol versions.
constexpr std::size_t k_tool_threads = 4;

}  // namespace

bool JobLoop::emit(std::string reply) {
  reply.push_back('\n');
  std::lock_guard lock(m_write_mutex);
  if (m_write_error) {
    return false;
  }
  if (auto written = m_write(reply); !written) {
    m_write_error = written.error();
    return false;
  }
  return true;
}

std::optional<host_inspect::Error> JobLoop::write_error() {
  std::lock_guard lock(m_write_mutex);
  return m_write_error;
}

void JobLoop::run_job(const JobPtr& job) {
  std::optional<std::string> reply = job->plan.reply;
  if (job->plan.work) {
    const host_inspect::CancelScope scope(job->flag);
    reply = job->plan.work();
  }
  {
    std::lock_guard lock(m_mutex);
    if (job->cancelled) {
      return;
    }
  }
  if (reply) {
    emit(std::move(*reply));
  }
}

void JobLoop::work(std::deque<JobPtr>& queue) {
  for (;;) {
    JobPtr job;
    bool skipped = false;
    {
      std::unique_lock lock(m_mutex);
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
      m_changed.notify_all();  // drain() may wait for this queue to empty
      continue;
    }
    run_job(job);
    {
      std::lock_guard lock(m_mutex);
      m_running.erase(std::find(m_running.begin(), m_running.end(), job));
    }
    m_changed.notify_all();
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
  if (!plan.work && !in_order) {
    emit(std::move(*plan.reply));
    return;
  }
  std::unique_lock lock(m_mutex);
  if (!plan.work && m_in_order.empty() && !busy_in_order()) {
    lock.unlock();
    emit(std::move(*plan.reply));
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

// Whether the in-order thread is running a job (m_mutex held).
bool JobLoop::busy_in_order() const {
  return std::any_of(m_running.begin(), m_running.end(),
                     [](const JobPtr& job) { return job->plan.in_order; });
}

void JobLoop::cancel(const host_inspect::JsonObject& id) {
  std::lock_guard lock(m_mutex);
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

void JobLoop::drain() {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [&] {
    return (m_in_order.empty() && m_any_order.empty() && m_running.empty()) || write_failed();
  });
}

bool JobLoop::write_failed() {
  std::lock_guard lock(m_write_mutex);
  return m_write_error.has_value();
}

void JobLoop::stop() {
  {
    std::lock_guard lock(m_mutex);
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
}

}  // namespace studio::mcp
