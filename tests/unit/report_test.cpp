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

TEST(FindReport, AnUnseenOwnerGetsItsUserAndNoKillHint) {
  const auto report = held_by({PortHolder{0, "Unknown", 105, "postgres", "", 0}});
  EXPECT_EQ(format_find_report(report, false),
            "\nPORT 3000 IS IN USE:\n"
            "  Process Name : Unknown\n"
            "  PID          : 0\n"
            "  Address      : [::1]:3000\n"
            "  Protocol     : TCP\n\n"
            "  Owned by user postgres: its process is hidden from this user; running as postgres "
            "or as root shows and ends it\n\n");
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
}

TEST(FindReport, AFreePortListsItsLingeringSocketsByState) {
  PortReport report;
  report.port = 9;
  report.lingering = {LingeringSocket{"127.0.0.1:9", "TIME_WAIT", 12, std::nullopt},
                      LingeringSocket{"127.0.0.1:9", "TIME_WAIT", 58, std::nullopt},
                      LingeringSocket{"0.0.0.0:9", "BOUND", 0, 0}};
  EXPECT_EQ(format_find_report(report, false),
            "\nPort 9 is free and not in use.\n"
            "  1 socket in BOUND: bound by a process and not listening: a new server gets "
            "EADDRINUSE until that socket is closed, unless both set SO_REUSEADDR\n"
            "  2 sockets in TIME_WAIT: a new server that sets SO_REUSEADDR can listen now; one "
            "without it gets EADDRINUSE for up to 58 s more\n\n");
  report.lingering.clear();
  EXPECT_EQ(format_find_report(report, false), format_find_report(9, std::nullopt, false));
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
