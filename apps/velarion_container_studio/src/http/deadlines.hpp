// The time limits of connections: each registers its socket while it reads
// its request and while it writes its reply; a periodic sweep ends the reads
// and writes that ran past their limit, so that a client that sends nothing,
// or reads nothing, cannot hold a connection.
#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <map>
#include <mutex>

namespace studio::http {

using Clock = std::chrono::steady_clock;

// What the sweep ends: the wait for the request (a reply may still be
// written), or the whole connection (a write that waits for the peer).
enum class DeadlineEnds { reading, connection };

struct RequestDeadline {
  asio::ip::tcp::socket::native_handle_type socket;
  DeadlineEnds ends = DeadlineEnds::reading;
  bool interrupted = false;
  bool head_pending = false;  // a read that waits for the request's head
};

struct RequestDeadlines {
  std::mutex mutex;
  std::multimap<Clock::time_point, RequestDeadline> entries;  // by due time
};

using DeadlineTicket = std::multimap<Clock::time_point, RequestDeadline>::iterator;

// Registers `socket`, due `limit` from now. The socket must stay open until
// the ticket is removed.
DeadlineTicket add_deadline(RequestDeadlines& deadlines,
                            asio::ip::tcp::socket::native_handle_type socket, Clock::duration limit,
                            DeadlineEnds ends = DeadlineEnds::reading, bool head_pending = false);

void remove_deadline(RequestDeadlines& deadlines, DeadlineTicket ticket);

// Ends the reads (or connections) of the sockets due by `now`, each once;
// they stay registered until their connections remove them.
void interrupt_overdue(RequestDeadlines& deadlines, Clock::time_point now);

// Ends the connection of the read that waits for a head and is due first
// (the oldest, since every head has the same limit); false when no read
// waits for its head. It stays registered until its connection removes it.
bool end_oldest_waiting_head(RequestDeadlines& deadlines);

// A registration for the life of a scope.
class ScopedDeadline {
 public:
  ScopedDeadline(RequestDeadlines& deadlines, asio::ip::tcp::socket::native_handle_type socket,
                 Clock::duration limit, DeadlineEnds ends = DeadlineEnds::reading,
                 bool head_pending = false)
      : m_deadlines(deadlines),
        m_ticket(add_deadline(deadlines, socket, limit, ends, head_pending)) {}
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;
  ~ScopedDeadline() { remove_deadline(m_deadlines, m_ticket); }

 private:
  RequestDeadlines& m_deadlines;
  DeadlineTicket m_ticket;
};

}  // namespace studio::http
