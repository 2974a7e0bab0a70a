#include "ui/request_deadlines.hpp"

#include "ui/hud_socket.hpp"

namespace studio::ui {

DeadlineTicket add_deadline(RequestDeadlines& deadlines,
                            asio::ip::tcp::socket::native_handle_type socket,
                            Clock::duration limit) {
  const std::lock_guard lock(deadlines.mutex);
  // Taken under the lock, so that the list stays in the order of due times.
  const Clock::time_point due = Clock::now() + limit;
  return deadlines.entries.insert(deadlines.entries.end(), RequestDeadline{due, socket, false});
}

void remove_deadline(RequestDeadlines& deadlines, DeadlineTicket ticket) {
  const std::lock_guard lock(deadlines.mutex);
  deadlines.entries.erase(ticket);
}

void interrupt_overdue(RequestDeadlines& deadlines, Clock::time_point now) {
  const std::lock_guard lock(deadlines.mutex);
  for (auto& entry : deadlines.entries) {
    if (entry.due > now) {
      return;
    }
    if (!entry.interrupted) {
      interrupt_reading(entry.socket);
      entry.interrupted = true;
    }
  }
}

}  // namespace studio::ui
