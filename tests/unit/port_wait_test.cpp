// Waiting for ports, on a clock of the test's own: how often each port is
// looked at, when a listener counts as ready, and when the wait ends.
#include "cli/port_wait.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace studio {
namespace {

using host_inspect::ListeningPort;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Ports that listen from `listening_from` on (never when it is negative) and
// stop at `listening_until` (never when negative); each look takes
// `scan_cost`. A `forwarded` port is held by a container engine's forwarder
// whose server accepts from `serving_from` on; with an HTTP path the server
// answers 503 until `healthy_from`, then 200.
struct FakePort {
  milliseconds listening_from{-1};
  milliseconds listening_until{-1};
  milliseconds scan_cost{10};
  bool scan_fails = false;
  bool forwarded = false;
  milliseconds serving_from{0};
  milliseconds healthy_from{0};
  // Other ports: each listens from the time given, by the same rules.
  std::map<std::uint16_t, milliseconds> others;

  steady_clock::time_point now{};
  std::vector<milliseconds> looks;  // when each look began, from the start
  int lookups = 0;                  // owners looked up
  int asked = 0;                    // answers asked for

  milliseconds elapsed() const {
    return std::chrono::duration_cast<milliseconds>(now - steady_clock::time_point{});
  }

  // The listener the port has at `at`, if any.
  std::optional<ListeningPort> listener_at(milliseconds at, std::uint16_t port) const {
    milliseconds from = listening_from;
    if (const auto other = others.find(port); other != others.end()) {
      from = other->second;
    }
    const bool started = from.count() >= 0 && at >= from;
    const bool stopped = listening_until.count() >= 0 && at >= listening_until;
    if (started && !stopped) {
      return ListeningPort{"TCP", "0.0.0.0:" + std::to_string(port), port, "LISTENING",
                           4242,  forwarded ? "conmon" : "server"};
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
        .containers = [](const ListeningPort& holder) { return holder.process_name == "conmon"; },
        .answers =
            [this](const ListeningPort&, const AnswerCheck& check, steady_clock::time_point) {
              ++asked;
              const milliseconds at = elapsed();
              now += milliseconds(1);
              if (at < serving_from) {
                return PortAnswer{false, std::nullopt, "it closes every connection at once"};
              }
              if (check.http_path && at < healthy_from) {
                return PortAnswer{false, 503, "GET /health answered 503"};
              }
              return PortAnswer{true, check.http_path ? std::optional<int>(200) : std::nullopt, ""};
            },
        .now = [this] { return now; },
        .sleep = [this](steady_clock::duration pause) { now += pause; },
    };
  }
};

// The wait for `ports` (3000 alone unless told).
host_inspect::Result<WaitResult> wait_on(FakePort& fake, WaitFor what,
                                         steady_clock::duration timeout,
                                         std::vector<std::uint16_t> ports = {3000}) {
  return wait_for_ports(ports, what, timeout, fake.probes());
}

const WaitFor k_listener{};
const WaitFor k_free{true, std::nullopt};

// Every look began at least the interval after the one before it.
void expect_spaced(const std::vector<milliseconds>& looks) {
  for (std::size_t i = 1; i < looks.size(); ++i) {
    EXPECT_GE(looks[i] - looks[i - 1], k_wait_interval) << "look " << i;
  }
}

TEST(PortWait, EndsAtTheFirstLookThatSeesAListener) {
  FakePort port;
  port.listening_from = milliseconds(350);
  const auto waited = wait_on(port, k_listener, std::chrono::seconds(30));
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(waited->happened);
  ASSERT_TRUE(waited->ports.at(0).holder.has_value());
  EXPECT_EQ(waited->ports.at(0).holder->pid, 4242u);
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
  const auto waited = wait_on(port, k_free, std::chrono::seconds(30));
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(waited->happened);
  EXPECT_FALSE(waited->ports.at(0).holder.has_value());
  EXPECT_EQ(port.looks.size(), 3u);
  EXPECT_EQ(port.lookups, 0);
}

TEST(PortWait, AListenerGoneBeforeItsOwnerIsReadIsNoneYet) {
  FakePort port;
  port.listening_from = milliseconds(300);
  port.listening_until = milliseconds(305);  // after the look at 300, before its lookup at 310
  const auto waited = wait_on(port, k_listener, milliseconds(600));
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(waited->happened);
  EXPECT_EQ(port.lookups, 1);
  EXPECT_EQ(port.looks.back(), milliseconds(600));
}

TEST(PortWait, TimeRunsOutWithALastLookAtTheEnd) {
  FakePort port;
  const auto waited = wait_on(port, k_listener, milliseconds(1000));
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
  const auto held = wait_on(port, k_free, milliseconds(0));
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->happened);
  EXPECT_EQ(port.looks.size(), 1u);
}

TEST(PortWait, SlowScansFollowEachOtherWithoutPause) {
  FakePort port;
  port.scan_cost = milliseconds(250);
  const auto waited = wait_on(port, k_listener, milliseconds(1000));
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(waited->happened);
  EXPECT_EQ(port.looks, (std::vector<milliseconds>{milliseconds(0), milliseconds(250),
                                                   milliseconds(500), milliseconds(750)}));
}

TEST(PortWait, AFailedScanEndsTheWait) {
  FakePort port;
  port.scan_fails = true;
  const auto waited = wait_on(port, k_listener, std::chrono::seconds(30));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message, "Cannot read the socket table");
  EXPECT_EQ(port.looks.size(), 1u);
}

// A container engine's forwarder holds the socket from the container's
// start: the port counts once a connection to it is kept, and the owner is
// looked up once, not at every look.
TEST(PortWait, AForwardedPortCountsOnceItsServerKeepsAConnection) {
  FakePort port;
  port.listening_from = milliseconds(0);
  port.forwarded = true;
  port.serving_from = milliseconds(430);
  const auto waited = wait_on(port, k_listener, std::chrono::seconds(30));
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(waited->happened);
  EXPECT_EQ(port.looks.back(), milliseconds(500));
  EXPECT_EQ(port.asked, 6);
  EXPECT_EQ(port.lookups, 1);

  FakePort plain;
  plain.listening_from = milliseconds(0);
  plain.serving_from = milliseconds(430);  // never asked: a plain listener counts at once
  ASSERT_TRUE(wait_on(plain, k_listener, std::chrono::seconds(30)).has_value());
  EXPECT_EQ(plain.asked, 0);
  EXPECT_EQ(plain.looks.size(), 1u);
}

TEST(PortWait, HttpAsksEveryListenerUntilAStatusBelow500) {
  FakePort port;
  port.listening_from = milliseconds(200);
  port.healthy_from = milliseconds(520);
  const WaitFor health{false, "/health"};
  const auto waited = wait_on(port, health, std::chrono::seconds(30));
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(waited->happened);
  EXPECT_EQ(waited->ports.at(0).http_status, 200);
  EXPECT_EQ(port.looks.back(), milliseconds(600));
  EXPECT_EQ(port.asked, 5);  // at 200, 300, 400, 500: 503; at 600: 200

  FakePort failing;
  failing.listening_from = milliseconds(0);
  failing.healthy_from = std::chrono::hours(1);
  const auto ran_out = wait_on(failing, health, milliseconds(300));
  ASSERT_TRUE(ran_out.has_value());
  EXPECT_FALSE(ran_out->happened);
  EXPECT_EQ(ran_out->ports.at(0).not_ready, "GET /health answered 503");
  EXPECT_EQ(ran_out->ports.at(0).http_status, 503);
}

// Several ports: each is done at the first look that finds it ready and is
// not looked at again; the wait ends when the last one is.
TEST(PortWait, SeveralPortsEndWhenTheLastIsReady) {
  FakePort port;
  port.others = {{3000, milliseconds(0)}, {5173, milliseconds(250)}, {8080, milliseconds(-1)}};
  const auto waited = wait_on(port, k_listener, std::chrono::seconds(30), {3000, 5173});
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(waited->happened);
  ASSERT_EQ(waited->ports.size(), 2u);
  EXPECT_EQ(waited->ports[0].port, 3000);
  EXPECT_EQ(waited->ports[1].port, 5173);
  // 3000 and 5173 at 0; 5173 alone at 100, 200 and 300.
  EXPECT_EQ(port.looks.size(), 5u);
  EXPECT_EQ(port.looks.back(), milliseconds(300));

  FakePort never;
  never.others = {{3000, milliseconds(0)}, {8080, milliseconds(-1)}};
  const auto ran_out = wait_on(never, k_listener, milliseconds(200), {3000, 8080});
  ASSERT_TRUE(ran_out.has_value());
  EXPECT_FALSE(ran_out->happened);
  EXPECT_TRUE(ran_out->ports[0].done);
  EXPECT_FALSE(ran_out->ports[1].done);
  EXPECT_EQ(ran_out->ports[1].not_ready, "");
}

}  // namespace
}  // namespace studio
