// Waiting for a port, on a clock of the test's own: how often the port is
// looked at, and when the wait ends.
#include "cli/port_wait.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace studio {
namespace {

using host_inspect::ListeningPort;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A port that listens from `listening_from` on (never when it is negative) and
// stops at `listening_until` (never when negative); each look takes `scan_cost`.
struct FakePort {
  milliseconds listening_from{-1};
  milliseconds listening_until{-1};
  milliseconds scan_cost{10};
  bool scan_fails = false;

  steady_clock::time_point now{};
  std::vector<milliseconds> looks;  // when each look began, from the start
  int lookups = 0;                  // owners looked up

  milliseconds elapsed() const {
    return std::chrono::duration_cast<milliseconds>(now - steady_clock::time_point{});
  }

  // The listener the port has at `at`, if any.
  std::optional<ListeningPort> listener_at(milliseconds at, std::uint16_t port) const {
    const bool started = listening_from.count() >= 0 && at >= listening_from;
    const bool stopped = listening_until.count() >= 0 && at >= listening_until;
    if (started && !stopped) {
      return ListeningPort{"TCP",   "127.0.0.1:" + std::to_string(port), port, "LISTENING", 4242,
                           "server"};
    }
    return std::nullopt;
  }

  WaitProbes probes() {
    return WaitProbes{
        .listening = [this](std::uint16_t port) -> host_inspect::Result<bool> {
          const milliseconds at = elapsed();
          looks.push_back(at);
          now += scan_cost;
          if (scan_fails) {
            return host_inspect::fail("Cannot read the socket table");
          }
          return listener_at(at, port).has_value();
        },
        .lookup = [this](std::uint16_t port) -> host_inspect::Result<std::optional<ListeningPort>> {
          ++lookups;
          return listener_at(elapsed(), port);
        },
        .now = [this] { return now; },
        .sleep = [this](steady_clock::duration pause) { now += pause; },
    };
  }
};

// Every look began at least the interval after the one before it.
void expect_spaced(const std::vector<milliseconds>& looks) {
  for (std::size_t i = 1; i < looks.size(); ++i) {
    EXPECT_GE(looks[i] - looks[i - 1], k_wait_interval) << "look " << i;
  }
}

TEST(PortWait, EndsAtTheFirstLookThatSeesAListener) {
  FakePort port;
  port.listening_from = milliseconds(350);
  const auto waited = wait_for_port(3000, false, std::chrono::seconds(30), port.probes());
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(waited->happened);
  ASSERT_TRUE(waited->holder.has_value());
  EXPECT_EQ(waited->holder->pid, 4242u);
  EXPECT_EQ(port.looks,
            (std::vector<milliseconds>{milliseconds(0), milliseconds(100), milliseconds(200),
                                       milliseconds(300), milliseconds(400)}));
  // Owners are looked up once, when the cheap look saw a listener.
  EXPECT_EQ(port.lookups, 1);
}

TEST(PortWait, FreeEndsWhenTheListenerIsGone) {
  FakePort port;
  port.listening_from = milliseconds(0);
  port.listening_until = milliseconds(150);
  const auto waited = wait_for_port(3000, true, std::chrono::seconds(30), port.probes());
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(waited->happened);
  EXPECT_FALSE(waited->holder.has_value());
  EXPECT_EQ(port.looks.size(), 3u);
  EXPECT_EQ(port.lookups, 0);
}

TEST(PortWait, AListenerGoneBeforeItsOwnerIsReadIsNoneYet) {
  FakePort port;
  port.listening_from = milliseconds(300);
  port.listening_until = milliseconds(305);  // after the look at 300, before its lookup at 310
  const auto waited = wait_for_port(3000, false, milliseconds(600), port.probes());
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(waited->happened);
  EXPECT_EQ(port.lookups, 1);
  EXPECT_EQ(port.looks.back(), milliseconds(600));
}

TEST(PortWait, TimeRunsOutWithALastLookAtTheEnd) {
  FakePort port;
  const auto waited = wait_for_port(3000, false, milliseconds(1000), port.probes());
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(waited->happened);
  // Looks at 0, 100, …, 1000: the last one when the time is up, none after.
  ASSERT_EQ(port.looks.size(), 11u);
  EXPECT_EQ(port.looks.back(), milliseconds(1000));
  expect_spaced(port.looks);
}

TEST(PortWait, ZeroTimeoutLooksOnce) {
  FakePort port;
  port.listening_from = milliseconds(0);
  const auto held = wait_for_port(3000, true, milliseconds(0), port.probes());
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->happened);
  EXPECT_EQ(port.looks.size(), 1u);
}

TEST(PortWait, SlowScansFollowEachOtherWithoutPause) {
  FakePort port;
  port.scan_cost = milliseconds(250);
  const auto waited = wait_for_port(3000, false, milliseconds(1000), port.probes());
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(waited->happened);
  EXPECT_EQ(port.looks, (std::vector<milliseconds>{milliseconds(0), milliseconds(250),
                                                   milliseconds(500), milliseconds(750)}));
}

TEST(PortWait, AFailedScanEndsTheWait) {
  FakePort port;
  port.scan_fails = true;
  const auto waited = wait_for_port(3000, false, std::chrono::seconds(30), port.probes());
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message, "Cannot read the socket table");
  EXPECT_EQ(port.looks.size(), 1u);
}

}  // namespace
}  // namespace studio
