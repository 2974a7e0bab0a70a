#include "sockets/socket_table_linux.hpp"

#include "files.hpp"
#include "listener.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace host_inspect {
namespace {

using test_support::read_fixture;

RawListener listener_at(int family, const char* address, std::uint16_t port,
                        std::uint32_t ifindex = 0) {
  RawListener listener;
  listener.family = family;
  inet_pton(family, address, listener.address.data());
  listener.port = port;
  listener.ifindex = ifindex;
  return listener;
}

// Address, port and inode of each listener, for comparing whole tables.
std::vector<std::tuple<std::string, std::uint64_t>> summary(
    const std::vector<RawListener>& listeners) {
  std::vector<std::tuple<std::string, std::uint64_t>> out;
  for (const auto& listener : listeners) {
    out.emplace_back(format_local_address(listener), listener.inode);
  }
  return out;
}

TEST(LocalAddressTest, IsWrittenTheWayWindowsWritesIt) {
  struct Case {
    RawListener listener;
    std::string text;
  };
  const std::vector<Case> cases = {
      {listener_at(AF_INET, "0.0.0.0", 135), "0.0.0.0:135"},
      {listener_at(AF_INET, "127.0.0.1", 5432), "127.0.0.1:5432"},
      {listener_at(AF_INET6, "::", 135), "[::]:135"},
      {listener_at(AF_INET6, "::1", 3000), "[::1]:3000"},
      {listener_at(AF_INET6, "::ffff:127.0.0.1", 80), "[::ffff:127.0.0.1]:80"},
      // RFC 5952: the longest run of zero groups shortened, lower case.
      {listener_at(AF_INET6, "2001:DB8:0:0:1:0:0:1", 8080), "[2001:db8::1:0:0:1]:8080"},
      // A link-local address carries the interface it is bound to as its zone...
      {listener_at(AF_INET6, "fe80::1", 3001, 2), "[fe80::1%2]:3001"},
      // ...and none when it is bound to no interface.
      {listener_at(AF_INET6, "fe80::1", 3001, 0), "[fe80::1]:3001"},
      // Other addresses bound to an interface have no zone.
      {listener_at(AF_INET6, "fd00::2", 443, 4), "[fd00::2]:443"},
      {listener_at(AF_INET, "10.0.0.5", 22, 4), "10.0.0.5:22"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_local_address(c.listener), c.text);
  }
}

TEST(ProcNetTcpTest, KeepsListeningRowsAndSkipsTheRest) {
  // Captured on x86-64, where the kernel prints each address word little-endian.
  // The fixture's last rows are an established and a closing socket, a bad hex
  // digit, a row cut short and an address without its port.
  const auto v4 = parse_proc_net_tcp(read_fixture("linux/proc_net_tcp.txt"), AF_INET);
  const std::vector<std::tuple<std::string, std::uint64_t>> expected_v4 = {
      {"0.0.0.0:2024", 10}, {"127.0.0.1:5432", 571466}, {"0.0.0.0:135", 571467}};
  EXPECT_EQ(summary(v4), expected_v4);

  const auto v6 = parse_proc_net_tcp(read_fixture("linux/proc_net_tcp6.txt"), AF_INET6);
  const std::vector<std::tuple<std::string, std::uint64_t>> expected_v6 = {
      {"[fe80::1]:3001", 571473},
      {"[::1]:3000", 571471},
      {"[::]:135", 571470},
      {"[::ffff:127.0.0.1]:8080", 571472}};
  EXPECT_EQ(summary(v6), expected_v6);
}

TEST(ProcNetTcpTest, EmptyOrHeadingOnlyGivesNothing) {
  EXPECT_TRUE(parse_proc_net_tcp("", AF_INET).empty());
  EXPECT_TRUE(parse_proc_net_tcp("  sl  local_address rem_address   st\n", AF_INET).empty());
}

TEST(SocketTableTest, NetlinkAndProcNetTcpAgreeOnLiveListeners) {
  std::vector<test_support::Listener> listeners;
  listeners.push_back(test_support::listen_on({AF_INET, "127.0.0.1"}));
  listeners.push_back(test_support::listen_on({AF_INET6, "::1"}));
  listeners.push_back(test_support::listen_on({AF_INET6, "::ffff:127.0.0.1", 0, true}));
  std::vector<std::uint64_t> inodes;
  for (const auto& listener : listeners) {
    struct stat status {};
    ASSERT_EQ(fstat(listener.fd.get(), &status), 0);
    inodes.push_back(status.st_ino);
  }
  // Other programs open and close listeners meanwhile: compare ours only.
  auto ours = [&](const std::vector<RawListener>& table) {
    std::vector<std::tuple<std::string, std::uint64_t>> out;
    for (const auto& [address, inode] : summary(table)) {
      if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
        out.emplace_back(address, inode);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto netlink = read_sock_diag_listeners();
  ASSERT_TRUE(netlink) << netlink.error().message;
  ASSERT_EQ(ours(*netlink).size(), 3U);
  // /proc/net/tcp6 is read in pieces, and a listener that another program
  // opens or closes between them shifts the rest: a row can be missed then,
  // so the comparison gets a few tries.
  std::vector<std::tuple<std::string, std::uint64_t>> from_proc;
  for (int attempt = 0; attempt < 5 && from_proc != ours(*netlink); ++attempt) {
    const auto proc = read_proc_net_tcp_listeners();
    ASSERT_TRUE(proc) << proc.error().message;
    from_proc = ours(*proc);
  }
  EXPECT_EQ(from_proc, ours(*netlink));
}

TEST(LinkLocalZoneTest, ComesFromTheOneInterfaceThatHoldsTheAddress) {
  const auto interfaces = parse_if_inet6(read_fixture("linux/if_inet6.txt"));
  ASSERT_EQ(interfaces.size(), 6U);
  EXPECT_EQ(interfaces[0].ifindex, 4U);
  std::vector<RawListener> listeners = {
      listener_at(AF_INET6, "fe80::fc:ff:fe00:1", 17010),      // held by eth0 (4)
      listener_at(AF_INET6, "fe80::d00b:46ff:fea7:5613", 80),  // by cni-podman0 (5)
      listener_at(AF_INET6, "fe80::1", 81),                    // by two: unknown
      listener_at(AF_INET6, "fe80::99", 82),                   // by none
      listener_at(AF_INET6, "fd00::2", 83),                    // not link-local
      listener_at(AF_INET6, "fe80::fc:ff:fe00:1", 84, 9),      // zone known already
      listener_at(AF_INET, "127.0.0.1", 85),
  };
  add_link_local_zones(listeners, interfaces);
  std::vector<std::string> addresses;
  for (const auto& listener : listeners) {
    addresses.push_back(format_local_address(listener));
  }
  EXPECT_EQ(addresses,
            (std::vector<std::string>{
                "[fe80::fc:ff:fe00:1%4]:17010", "[fe80::d00b:46ff:fea7:5613%5]:80", "[fe80::1]:81",
                "[fe80::99]:82", "[fd00::2]:83", "[fe80::fc:ff:fe00:1%9]:84", "127.0.0.1:85"}));
}

}  // namespace
}  // namespace host_inspect
