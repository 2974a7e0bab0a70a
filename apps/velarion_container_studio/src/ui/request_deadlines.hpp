// The time limit of requests still being read. Each connection registers its
// socket while it reads; a periodic sweep ends the reads that ran past their
// limit, so that a client that sends nothing cannot hold a connection.
#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <list>
#include <mutex>

namespace studio::ui {

using Clock = std::chrono::steady_clock;

struct RequestDeadline {
  Clock::time_point due;
  asio::ip::tcp::socket::native_handle_type socket;
  bool interrupted = false;
};

struct RequestDeadlines {
  std::mutex mutex;
  std::list<RequestDeadline> entries;  // in the order of their due times
};

using DeadlineTicket = std::list<RequestDeadline>::iterator;

// Registers `socket`, due `limit` from now. The socket must stay open until
// the ticket is removed.
DeadlineTicket add_deadline(RequestDeadlines& deadlines,
                            asio::ip::tcp::socket::native_handle_type socket,
                            Clock::duration limit);

void remove_deadline(RequestDeadlines& deadlines, DeadlineTicket ticket);

// Ends the reads of the sockets due by `now` (each once); they stay
// registered until their connections remove them.
void interrupt_overdue(RequestDeadlines& deadlines, Clock::time_point now);

// A registration for the life of a scope.
class ScopedDeadline {
 public:
  ScopedDeadline(RequestDeadlines& deadlines, asio::ip::tcp::socket::native_handle_type socket,
                 Clock::duration limit)
      : m_deadlines(deadlines), m_ticket(add_deadline(deadlines, socket, limit)) {}
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;
  ~ScopedDeadline() { remove_deadline(m_deadlines, m_ticket); }

 private:
  RequestDeadlines& m_deadlines;
  DeadlineTicket m_ticket;
};

}  // namespace studio::ui
