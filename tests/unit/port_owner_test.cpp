// The `find` and `kill` reports, and termination through `taskkill`.
#include "host_inspect/port_owner.hpp"

#include "report/console_report.hpp"
#include "stand_in_tools.hpp"
#include "test_platform.hpp"
#include "windows/windows_tools.hpp"

#include <gtest/gtest.h>

#include <string>

namespace host_inspect {

using studio::format_find_report;
using studio::format_kill_report;
namespace {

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

TEST(PortForwarders, AreKnownByImageNameInAnyCase) {
  for (const char* name :
       {"docker-proxy", "rootlessport", "rootlesskit", "slirp4netns", "pasta", "conmon",
        "com.docker.backend.exe", "vpnkit.exe", "wslrelay.exe", "Docker-Proxy"}) {
    EXPECT_TRUE(is_port_forwarder(name)) << name;
  }
  for (const char* name : {"node", "nginx", "docker", "podman", "conmon2", ".exe", ""}) {
    EXPECT_FALSE(is_port_forwarder(name)) << name;
  }
}

TEST(PublishedPorts, OnlyHostTcpPortsAndRangesCount) {
  struct Case {
    const char* column;
    std::uint16_t port;
    bool published;
  };
  const Case cases[] = {
      {"0.0.0.0:18081->8080/tcp", 18081, true},
      {"0.0.0.0:18081->8080/tcp", 8080, false},
      {"0.0.0.0:5432->5432/tcp, [::]:5432->5432/tcp", 5432, true},
      {":::5432->5432/tcp", 5432, true},
      {"127.0.0.1:8000-8002->8000-8002/tcp", 8001, true},
      {"127.0.0.1:8000-8002->8000-8002/tcp", 8003, false},
      {"0.0.0.0:53->53/udp", 53, false},
      {"80/tcp", 80, false},
      {"", 80, false},
      {"0.0.0.0:x->80/tcp, 0.0.0.0:99999->80/tcp", 80, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(publishes_tcp_port(c.column, c.port), c.published) << c.column << " " << c.port;
  }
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

// A stand-in `taskkill` alone on PATH, printing what Windows' prints.
class TaskKill : public test_support::StandInTools {
 protected:
  void install_taskkill(int exit_code) {
    install("taskkill", "SUCCESS: The process with PID 6392 has been terminated.\n",
            "ERROR: The process \"22524\" not found.\n", exit_code);
  }
};

TEST_F(TaskKill, ExitCodeDecidesAndItsOutputNeverShows) {
  struct Case {
    int exit_code;
    std::uint32_t pid;
    bool ok;
  };
  for (const Case c : {Case{0, 6392, true}, Case{128, 22524, false}, Case{1, 0, false}}) {
    install_taskkill(c.exit_code);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto result = terminate_with_taskkill(c.pid);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(calls("taskkill").back(), "</F></PID><" + std::to_string(c.pid) + ">");
    EXPECT_EQ(result.has_value(), c.ok) << c.exit_code;
    if (!c.ok) {
      EXPECT_EQ(result.error().message, "Failed to terminate PID " + std::to_string(c.pid));
    }
  }
}

TEST_F(TaskKill, MissingToolIsTheSystemMessage) {
  const auto result = terminate_with_taskkill(42);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, test_support::missing_tool_error("taskkill"));
}

}  // namespace
}  // namespace host_inspect
