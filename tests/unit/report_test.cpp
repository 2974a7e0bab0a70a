// The console reports (report/console_report): `ports`, `find`, `kill`,
// `containers`, `logs` and `restart`, and the lines on a port that Windows
// excludes from use.
#include "report/console_report.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace host_inspect {

using studio::format_containers_report;
using studio::format_find_report;
using studio::format_kill_report;
using studio::format_logs_report;
using studio::format_port_exclusion;
using studio::format_ports_report;
using studio::format_restart_report;
namespace {

ListeningPort tcp(std::string addr, std::uint16_t port, std::uint32_t pid, std::string name) {
  return ListeningPort{"TCP", std::move(addr), port, "LISTENING", pid, std::move(name)};
}

TEST(PortsReport, EmptyListPrintsTitleHeadingRuleAndOneEmptyLine) {
  EXPECT_EQ(format_ports_report({}, false),
            "\n--- ACTIVE LISTENING PORTS (0) ---\n"
            "PROTO    PORT     PROCESS NAME             PID      LOCAL ADDRESS\n"
            "----------------------------------------------------------------------\n"
            "\n");
}

TEST(PortsReport, PlainRowsAndALongNameThatPushesTheRowRight) {
  const std::vector<ListeningPort> ports{
      tcp("0.0.0.0:135", 135, 1284, "svchost.exe"),
      tcp("[fe80::1c2b%12]:3001", 3001, 7777, "ExtremelyLongProcessImageName.exe"),
  };
  EXPECT_EQ(format_ports_report(ports, false),
            "\n--- ACTIVE LISTENING PORTS (2) ---\n"
            "PROTO    PORT     PROCESS NAME             PID      LOCAL ADDRESS\n"
            "----------------------------------------------------------------------\n"
            "TCP      :135     svchost.exe              1284     0.0.0.0:135\n"
            "TCP      :3001    ExtremelyLongProcessImageName.exe 7777     [fe80::1c2b%12]:3001\n"
            "\n");
}

TEST(PortsReport, ColourPiecesHoldTheirPadding) {
  const std::vector<ListeningPort> ports{tcp("[::1]:3000", 3000, 812, "node.exe")};
  EXPECT_EQ(format_ports_report(ports, true),
            "\n\x1b[1;36m--- ACTIVE LISTENING PORTS (1) ---\x1b[0m\n"
            "PROTO    PORT     PROCESS NAME             PID      LOCAL ADDRESS\n"
            "\x1b[2m----------------------------------------------------------------------\x1b[0m\n"
            "\x1b[32mTCP     \x1b[0m \x1b[1;36m:3000   \x1b[0m "
            "\x1b[1;37mnode.exe                \x1b[0m \x1b[33m812     \x1b[0m "
            "\x1b[2m[::1]:3000\x1b[0m\n"
            "\n");
}

// Widths are cells of the screen: é takes one, each CJK character two, a
// combining mark none, so the PID column starts at the same cell on each row.
TEST(PortsReport, WidthsCountScreenCellsNotBytesOrCharacters) {
  const std::vector<ListeningPort> ports{
      tcp("0.0.0.0:1", 1, 2, "caf\xC3\xA9.exe"),
      tcp("0.0.0.0:2", 2, 3, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.exe"),
      tcp("0.0.0.0:3", 3, 4, "cafe\xCC\x81.exe")};
  const std::string report = format_ports_report(ports, false);
  EXPECT_NE(report.find(":1       caf\xC3\xA9.exe                 2 "), std::string::npos)
      << report;
  EXPECT_NE(report.find(":2       \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.exe               3 "),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(":3       cafe\xCC\x81.exe                 4 "), std::string::npos)
      << report;
}

const ListeningPort k_node{"TCP", "[::1]:3000", 3000, "LISTENING", 812, "node.exe"};

TEST(FindReport, FreePort) {
  EXPECT_EQ(format_find_report(8080, std::nullopt, false), "\nPort 8080 is free and not in use.\n");
  EXPECT_EQ(format_find_report(0, std::nullopt, true),
            "\n\x1b[1;32mPort 0 is free and not in use.\x1b[0m\n");
}

TEST(FindReport, PortInUse) {
  EXPECT_EQ(format_find_report(3000, k_node, false),
            "\nPORT 3000 IS IN USE:\n"
            "  Process Name : node.exe\n"
            "  PID          : 812\n"
            "  Address      : [::1]:3000\n"
            "  Protocol     : TCP\n"
            "\nTo kill this process and free the port, run:\n"
            "  velarion-container kill 3000\n\n");
  EXPECT_EQ(format_find_report(3000, k_node, true),
            "\n\x1b[1;33mPORT 3000 IS IN USE:\x1b[0m\n"
            "  Process Name : \x1b[1;32mnode.exe\x1b[0m\n"
            "  PID          : \x1b[33m812\x1b[0m\n"
            "  Address      : \x1b[37m[::1]:3000\x1b[0m\n"
            "  Protocol     : \x1b[36mTCP\x1b[0m\n"
            "\nTo kill this process and free the port, run:\n"
            "  \x1b[1;31mvelarion-container kill 3000\x1b[0m\n\n");
}

TEST(KillReport, GreenOnSuccessYellowOtherwise) {
  const KillResult killed{3000, 812, "node.exe", true,
                          "Successfully killed process 'node.exe' (PID 812) locking port 3000"};
  const KillResult free{9, 0, "", false, "Port 9 is not in use by any listening process."};
  EXPECT_EQ(format_kill_report(killed, false),
            "\nSuccessfully killed process 'node.exe' (PID 812) locking port 3000\n");
  EXPECT_EQ(format_kill_report(killed, true),
            "\n\x1b[1;32mSuccessfully killed process 'node.exe' (PID 812) locking port "
            "3000\x1b[0m\n");
  EXPECT_EQ(format_kill_report(free, true),
            "\n\x1b[33mPort 9 is not in use by any listening process.\x1b[0m\n");
}

PortReport held_by(std::vector<PortHolder> holders) {
  PortReport report;
  report.port = 3000;
  report.records = {k_node};
  report.records.front().pid = holders.front().pid;
  report.records.front().process_name = holders.front().process_name;
  report.holders = std::move(holders);
  return report;
}

TEST(FindReport, OtherHoldersFollowTheFirstRecordsLines) {
  const auto report =
      held_by({PortHolder{812, "node.exe", 1000, "dev", "node server.js", 1},
               PortHolder{813, "node.exe", 1000, "dev", "node server.js --worker 1", 1},
               PortHolder{814, "node.exe", 1000, "dev", "", 1}});
  const std::string spec_lines = format_find_report(3000, report.records.front(), false);
  EXPECT_EQ(format_find_report(report, false),
            spec_lines +
                "  Also held by: PID 813 (node.exe) node server.js --worker 1\n"
                "  Also held by: PID 814 (node.exe)\n\n");
  // Cut to the terminal's width, by characters.
  EXPECT_EQ(format_find_report(report, false, 30), spec_lines +
                                                       "  Also held by: PID 813 (node\u2026\n"
                                                       "  Also held by: PID 814 (node\u2026\n\n");
  // One holder: the lines of before, byte for byte.
  EXPECT_EQ(
      format_find_report(held_by({PortHolder{812, "node.exe", 1000, "dev", "node", 1}}), true),
      format_find_report(3000, k_node, true));
}

TEST(FindReport, ASocketNoProcessCanBeNamedForIsSaidAsSuchAndGetsNoKillHint) {
  const std::string in_use =
      "\nPORT 3000 IS IN USE:\n"
      "  Process Name : Unknown\n"
      "  PID          : 0\n"
      "  Address      : [::1]:3000\n"
      "  Protocol     : TCP\n\n";
  struct Case {
    PortHolder holder;
    std::string line;
  };
  const auto unseen = [](PortHolder holder, Unseen why) {
    holder.unseen = why;
    return holder;
  };
  const Case cases[] = {
      {PortHolder{0, "Unknown", 105, "postgres", "", 0},
       "  Owned by user postgres: its process is hidden from this user; running as postgres or as "
       "root shows and ends it\n"},
      // The user named once.
      {PortHolder{0, "Unknown", 0, "root", "", 0},
       "  Owned by user root: its process is hidden from this user; running as root shows and "
       "ends it\n"},
      {PortHolder{0, "Unknown", 4321, "", "", 0},
       "  Owned by uid 4321: its process is hidden from this user; running as that user or as "
       "root shows and ends it\n"},
      {unseen(PortHolder{0, "Unknown", 0, "root", "", 0}, Unseen::between_owners),
       "  Held by no process: its listening socket is closing, or being passed between processes "
       "(sent over a UNIX socket and not yet received)\n"},
      {unseen(PortHolder{0, "Unknown", 1000, "dev", "", 0}, Unseen::not_found),
       "  Held by no process this user can see: its listening socket is closing, being passed "
       "between processes, or held by another user's process; run as root to see every "
       "process\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_find_report(held_by({c.holder}), false), in_use + c.line + "\n") << c.line;
  }
  // Processes that may hold it unseen are named.
  auto report =
      held_by({unseen(PortHolder{0, "Unknown", 0, "root", "", 0}, Unseen::between_owners)});
  report.unreadable = {PortHolder{1, "init", std::nullopt, "", "", 0}};
  EXPECT_NE(format_find_report(report, false)
                .find("(sent over a UNIX socket and not yet received), unless one of PID 1 (init) "
                      "holds it, whose descriptors cannot be read\n"),
            std::string::npos);
  // Beside a holder that kill can end, no hint either: kill could not free the port.
  const auto mixed = held_by({PortHolder{812, "node.exe", 1000, "dev", "", 1},
                              PortHolder{0, "Unknown", 0, "root", "", 0}});
  EXPECT_EQ(format_find_report(mixed, false).find("To kill this process"), std::string::npos);
}

TEST(FindReport, APublishingContainerIsNamedWithWhatFreesIt) {
  auto report = held_by({PortHolder{4100, "conmon", 0, "root", "/usr/bin/conmon", 1}});
  report.container = ContainerSummary{"c4439e2d7734", "localhost/vc-test:1", "vc-web", "Up",
                                      "0.0.0.0:3000->8080/tcp"};
  const std::string out = format_find_report(report, false);
  EXPECT_EQ(out, format_find_report(3000, report.records.front(), false) +
                     "  Published by container vc-web (c4439e2d7734, localhost/vc-test:1)\n"
                     "  `velarion-container kill 3000` stops it, as `docker stop vc-web` does; its "
                     "port forwarder is never ended\n\n");
  // A container whose own processes hold the port (its cgroup says so).
  report.container_inside = true;
  EXPECT_EQ(format_find_report(report, false),
            format_find_report(3000, report.records.front(), false) +
                "  Runs in container vc-web (c4439e2d7734, localhost/vc-test:1)\n"
                "  `velarion-container kill 3000` stops the container, as `docker stop vc-web` "
                "does (a restart policy does not undo that)\n\n");
}

TEST(FindReport, AFreePortListsItsLingeringSocketsByStateWithWhatAProbeBindMet) {
  const auto lingering = [](std::string addr, std::string state, std::uint32_t seconds,
                            BindProbe probe) {
    LingeringSocket socket{std::move(addr), std::move(state), seconds, std::nullopt};
    socket.probe = probe;
    return socket;
  };
  PortReport report;
  report.port = 9;
  // A state's line says what its most restrictive socket means, with the
  // longest time left.
  report.lingering = {lingering("127.0.0.1:9", "TIME_WAIT", 12, BindProbe::no_server),
                      lingering("127.0.0.2:9", "TIME_WAIT", 58, BindProbe::with_reuse),
                      lingering("0.0.0.0:9", "BOUND", 0, BindProbe::with_reuse)};
  EXPECT_EQ(format_find_report(report, false),
            "\nPort 9 is free and not in use.\n"
            "  1 socket bound, not listening: a server that sets SO_REUSEADDR can listen now (the "
            "bound socket set it too); one without it gets EADDRINUSE until that socket is closed\n"
            "  2 sockets in TIME_WAIT: no server can listen for up to 58 s more, SO_REUSEADDR or "
            "not (the socket that left it did not set it)\n\n");
  report.lingering.clear();
  EXPECT_EQ(format_find_report(report, false), format_find_report(9, std::nullopt, false));
}

TEST(DescribeLingering, EachStateAndProbe) {
  struct Case {
    std::string state;
    std::uint32_t seconds;
    BindProbe probe;
    std::string sentence;
  };
  const Case cases[] = {
      {"TIME_WAIT", 30, BindProbe::any_server,
       "a closed connection the system keeps a while; a new server can listen now"},
      {"TIME_WAIT", 30, BindProbe::with_reuse,
       "a server that sets SO_REUSEADDR can listen now; one without it gets EADDRINUSE for up to "
       "30 s more"},
      // Windows says nothing of the time left.
      {"TIME_WAIT", 0, BindProbe::with_reuse,
       "a server that sets SO_REUSEADDR can listen now; one without it gets EADDRINUSE until the "
       "system drops it"},
      {"TIME_WAIT", 30, BindProbe::not_tried,
       "a closed connection the system keeps for up to 30 s more"},
      {"BOUND", 0, BindProbe::no_server, "no server can listen until that socket is closed"},
      {"BOUND", 0, BindProbe::not_tried,
       "a socket bound and not listening: a new server gets EADDRINUSE until it is closed, unless "
       "both set SO_REUSEADDR"},
      {"ESTABLISHED", 0, BindProbe::no_server,
       "a connection still open on the port: no server can listen until the connection closes"},
      {"CLOSE_WAIT", 0, BindProbe::with_reuse,
       "a connection still open on the port: a server that sets SO_REUSEADDR can listen now; one "
       "without it gets EADDRINUSE until the connection closes"},
      {"HERGESTELLT", 0, BindProbe::any_server,
       "a connection still open on the port; a new server can listen now"},
  };
  for (const auto& c : cases) {
    LingeringSocket socket{"127.0.0.1:9", c.state, c.seconds, std::nullopt};
    socket.probe = c.probe;
    EXPECT_EQ(describe_lingering(socket), c.sentence) << c.state;
  }
}

const std::vector<ContainerSummary> k_two_containers{
    {"6965edfd72e1", "localhost/vc-test:1", "web", "Up 3 seconds", "127.0.0.1:18099->8080/tcp"},
    {"dde75c856295", "busybox", "quiet", "Up 1 second", ""},
};

TEST(ContainersReport, ListsNameIdImageAndPortsWithoutStatus) {
  EXPECT_EQ(format_containers_report(k_two_containers, false),
            "\n--- RUNNING CONTAINERS (2) ---\n"
            "web [6965edfd72e1] localhost/vc-test:1 -> Ports: 127.0.0.1:18099->8080/tcp\n"
            "quiet [dde75c856295] busybox -> Ports: \n"
            "\n");
  EXPECT_EQ(format_containers_report(k_two_containers, true),
            "\n\x1b[1;36m--- RUNNING CONTAINERS (2) ---\x1b[0m\n"
            "\x1b[1;32mweb\x1b[0m [\x1b[33m6965edfd72e1\x1b[0m] \x1b[37mlocalhost/vc-test:1\x1b[0m"
            " -> Ports: \x1b[36m127.0.0.1:18099->8080/tcp\x1b[0m\n"
            "\x1b[1;32mquiet\x1b[0m [\x1b[33mdde75c856295\x1b[0m] \x1b[37mbusybox\x1b[0m"
            " -> Ports: \x1b[36m\x1b[0m\n"
            "\n");
}

TEST(ContainersReport, EmptyListIsOneYellowLine) {
  EXPECT_EQ(format_containers_report({}, false),
            "No running containers found (or Docker daemon is not active).\n");
  EXPECT_EQ(format_containers_report({}, true),
            "\x1b[33mNo running containers found (or Docker daemon is not active).\x1b[0m\n");
}

TEST(LogsReport, TitleThenLogTextUnchanged) {
  const std::string log = "out 1\n\x1b[31mraw\x1b[0m {}\n\nerr 1\n";
  EXPECT_EQ(format_logs_report("web", 7, log, false),
            "\n--- LOGS FOR 'web' (TAIL 7) ---\n" + log + "\n\n");
  EXPECT_EQ(format_logs_report("", 18446744073709551615U, "", true),
            "\n\x1b[1;36m--- LOGS FOR '' (TAIL 18446744073709551615) ---\x1b[0m\n\n\n");
}

TEST(RestartReport, MessageInBoldGreen) {
  EXPECT_EQ(format_restart_report("Container 'web' restarted successfully.", false),
            "\nContainer 'web' restarted successfully.\n\n");
  EXPECT_EQ(format_restart_report("Container 'web' restarted successfully.", true),
            "\n\x1b[1;32mContainer 'web' restarted successfully.\x1b[0m\n\n");
}

TEST(ExcludedPorts, AnAdministeredRangeIsRemovedWithItsOwnStartAndLength) {
  EXPECT_EQ(format_port_exclusion(50010, {"IPv4", 50000, 50059, true}),
            "  But Windows excludes it from use: it lies in the excluded IPv4 range 50000-50059,\n"
            "  so a server cannot bind it.\n"
            "  Reserved by: an administered exclusion (*), added by an administrator or an\n"
            "  installer with `netsh int ipv4 add excludedportrange`.\n"
            "  Ways out: use a port outside 50000-50059, or, as administrator, remove the range:\n"
            "    netsh int ipv4 delete excludedportrange protocol=tcp startport=50000 "
            "numberofports=60\n");
  const std::string system = format_port_exclusion(5357, {"IPv6", 5357, 5357, false});
  EXPECT_NE(system.find("excluded IPv6 range 5357-5357"), std::string::npos) << system;
  EXPECT_NE(system.find("Hyper-V or WinNAT"), std::string::npos) << system;
  EXPECT_NE(system.find("net stop winnat"), std::string::npos) << system;
  // Below the default dynamic ports, their range was moved down: it can be moved back.
  EXPECT_NE(system.find("netsh int ipv6 set dynamic tcp start=49152 num=16384"), std::string::npos)
      << system;
  const std::string dynamic = format_port_exclusion(49750, {"IPv4", 49709, 49808, false});
  EXPECT_EQ(dynamic.find("set dynamic"), std::string::npos) << dynamic;
}

}  // namespace
}  // namespace host_inspect
