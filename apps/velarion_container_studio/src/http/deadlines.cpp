#include "http/deadlines.hpp"

#include "http/socket.hpp"

namespace studio::http {

DeadlineTicket add_deadline(RequestDeadlines& deadlines,
                            asio::ip::tcp::socket::native_handle_type socket, Clock::duration limit,
                            DeadlineEnds ends, bool head_pending) {
  const Clock::time_point due = Clock::now() + limit;
  const std::lock_guard lock(deadlines.mutex);
  return deadlines.entries.emplace(due, RequestDeadline{socket, ends, false, head_pending});
}

void remove_deadline(RequestDeadlines& deadlines, DeadlineTicket ticket) {
  const std::lock_guard lock(deadlines.mutex);
  deadlines.entries.erase(ticket);
}

void interrupt_overdue(RequestDeadlines& deadlines, Clock::time_point now) {
  const std::lock_guard lock(deadlines.mutex);
  for (auto& [due, entry] : deadlines.entries) {
    if (due > now) {
      return;
    }
    if (!entry.interrupted) {
      if (entry.ends == DeadlineEnds::reading) {
        interrupt_reading(entry.socket);
      } else {
        interrupt_connection(entry.socket);
      }
      entry.interrupted = true;
    }
  }
}

bool end_oldest_waiting_head(RequestDeadlines& deadlines) {
  const std::lock_guard lock(deadlines.mutex);
  for (auto& [due, entry] : deadlines.entries) {
    if (entry.head_pending && !entry.interrupted) {
      interrupt_connection(entry.socket);
      entry.interrupted = true;
      return true;
    }
  }
  return false;
}

}  // namespace studio::http
