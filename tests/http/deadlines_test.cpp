// Time limits of connections: a sweep ends, once each, the reads or writes
// of the sockets past their limit, and leaves the others waiting.
#include "http/deadlines.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

namespace studio::http {
namespace {

using namespace std::chrono_literals;

// A connected pair of stream sockets; the test reads on first.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Whether a read on the first would end now (data or the end of the stream).
  bool read_ends() const {
    pollfd p{fds[0], POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
};

TEST(RequestDeadlines, OnlyReadsPastTheirLimitAreEnded) {
  RequestDeadlines deadlines;
  SocketPair overdue;
  SocketPair waiting;
  // Registered out of due order, as a worker that starts late registers.
  const auto second = add_deadline(deadlines, waiting.fds[0], 10s);
  const auto first = add_deadline(deadlines, overdue.fds[0], 0s);
  interrupt_overdue(deadlines, Clock::now());
  EXPECT_TRUE(overdue.read_ends());
  char byte = 0;
  EXPECT_EQ(::read(overdue.fds[0], &byte, 1), 0) << "ended as at the end of the stream";
  EXPECT_FALSE(waiting.read_ends());
  // Each entry is interrupted once and stays until its connection removes it.
  EXPECT_TRUE(deadlines.entries.begin()->second.interrupted);
  remove_deadline(deadlines, first);
  interrupt_overdue(deadlines, Clock::now() + 11s);
  EXPECT_TRUE(waiting.read_ends());
  remove_deadline(deadlines, second);
  EXPECT_TRUE(deadlines.entries.empty());
}

TEST(RequestDeadlines, TheOldestReadWaitingForItsHeadIsEndedToMakeRoom) {
  RequestDeadlines deadlines;
  SocketPair body;
  SocketPair older;
  SocketPair newer;
  const auto a = add_deadline(deadlines, body.fds[0], 1s, DeadlineEnds::reading, false);
  const auto b = add_deadline(deadlines, older.fds[0], 3s, DeadlineEnds::reading, true);
  const auto c = add_deadline(deadlines, newer.fds[0], 3s + 1ms, DeadlineEnds::reading, true);
  EXPECT_TRUE(end_oldest_waiting_head(deadlines));
  EXPECT_TRUE(older.read_ends());
  EXPECT_FALSE(newer.read_ends());
  EXPECT_FALSE(body.read_ends()) << "a request whose head has come is never ended for room";
  EXPECT_TRUE(end_oldest_waiting_head(deadlines));
  EXPECT_TRUE(newer.read_ends());
  EXPECT_FALSE(end_oldest_waiting_head(deadlines)) << "each is ended once";
  for (const auto ticket : {a, b, c}) {
    remove_deadline(deadlines, ticket);
  }
}

TEST(RequestDeadlines, AnOverdueWriteEndsAndFails) {
  RequestDeadlines deadlines;
  SocketPair pair;
  const auto ticket = add_deadline(deadlines, pair.fds[0], 0s, DeadlineEnds::connection);
  interrupt_overdue(deadlines, Clock::now());
  pollfd p{pair.fds[0], POLLOUT, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1) << "a waiting write wakes";
  EXPECT_EQ(::send(pair.fds[0], "x", 1, MSG_NOSIGNAL), -1) << "and fails";
  remove_deadline(deadlines, ticket);
}

TEST(RequestDeadlines, AScopedDeadlineLeavesWithItsScope) {
  RequestDeadlines deadlines;
  SocketPair pair;
  {
    const ScopedDeadline deadline(deadlines, pair.fds[0], 10s);
    EXPECT_EQ(deadlines.entries.size(), 1U);
  }
  EXPECT_TRUE(deadlines.entries.empty());
}

}  // namespace
}  // namespace studio::http
