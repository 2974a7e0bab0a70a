// `ui` on a port that another server already serves, whichever way that
// server bound it: the HUD prints its start-up lines, fails at the bind with
// the system's reason and status 0, and the other server keeps its
// connections. A server that leaves 127.0.0.1 free (IPv6 only) is no
// obstacle: the HUD then serves the port's IPv4 loopback address itself.
#include "hud_process.hpp"
#include "listener.hpp"
#include "run_program.hpp"
#include "stand_in_tools.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

namespace {

using test_support::ListenAddress;

struct Holder {
  const char* name;
  ListenAddress address;
};

// Whether a connection to 127.0.0.1:`port` reaches `listener` (it is accepted there).
bool reaches(const test_support::Listener& listener, std::uint16_t port) {
  const host_inspect::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  pollfd ready{listener.fd.get(), POLLIN, 0};
  if (::poll(&ready, 1, 5000) != 1) {
    return false;
  }
  const host_inspect::UniqueFd accepted(
      ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return static_cast<bool>(accepted);
}

using TakenPort = test_support::StandInTools;

TEST_F(TakenPort, TheHudFailsAtTheBindAndTheOtherServerKeepsThePort) {
  const std::vector<Holder> holders{
      {"127.0.0.1", {AF_INET, "127.0.0.1"}},
      {"0.0.0.0", {AF_INET, "0.0.0.0"}},
      {"[::] taking IPv4 too", {.family = AF_INET6, .text = "::", .dual_stack = true}},
      {"127.0.0.1 with SO_REUSEPORT", {.family = AF_INET, .text = "127.0.0.1", .share_port = true}},
  };
  for (const auto& holder : holders) {
    SCOPED_TRACE(holder.name);
    const auto listener = test_support::try_listen(holder.address);
    ASSERT_TRUE(listener.has_value());
    const std::string port = std::to_string(listener->port);
    const auto run = test_support::run_studio({"ui", "-p", port, "--open"}, options());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "UI server error: Failed to bind on 127.0.0.1:" + port +
                           ": Address already in use\n");
    EXPECT_TRUE(run.out.ends_with("(0 active containers)\n\n")) << run.out;
    EXPECT_TRUE(reaches(*listener, listener->port));
  }
}

TEST_F(TakenPort, AServerOnIpv6AloneLeavesTheHudItsPort) {
  const std::vector<Holder> holders{
      {"[::1]", {AF_INET6, "::1"}},
      {"[::] IPv6 only", {AF_INET6, "::"}},
  };
  for (const auto& holder : holders) {
    SCOPED_TRACE(holder.name);
    // The port is free on 127.0.0.1 when the listener gets it, but another
    // test's connection may take it there as its own local port before the
    // HUD binds: that bind failure alone asks for another port.
    bool tried = false;
    for (int attempt = 0; attempt < 5 && !tried; ++attempt) {
      const auto listener = test_support::try_listen(holder.address);
      ASSERT_TRUE(listener.has_value());
      const auto hud =
          hud_test::start_hud({"ui", "-p", std::to_string(listener->port)}, options().env);
      if (hud->port != listener->port &&
          hud->err().find("Address already in use") != std::string::npos) {
        continue;
      }
      EXPECT_EQ(hud->port, listener->port) << hud->err();
      EXPECT_EQ(hud_test::get(listener->port, "/api/containers").body, "[]");
      tried = true;
    }
    EXPECT_TRUE(tried) << "every port was taken on 127.0.0.1 before the HUD could bind it";
  }
}

}  // namespace
