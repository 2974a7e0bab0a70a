// The port scanner's shared half: the parsers of the Windows tools' output,
// ordering and merging, the `ports` report, and the tool-driven source with
// stand-in tools.
#include "host_inspect/port_scanner.hpp"

#include "report/console_report.hpp"
#include "stand_in_tools.hpp"
#include "test_platform.hpp"
#include "windows/windows_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>

namespace host_inspect {

using studio::format_ports_report;

void PrintTo(const ListeningPort& p, std::ostream* os) {
  *os << "{" << p.protocol << " " << p.local_addr << " " << p.port << " " << p.state << " " << p.pid
      << " " << p.process_name << "}";
}

namespace {

using test_support::read_fixture;

ListeningPort tcp(std::string addr, std::uint16_t port, std::uint32_t pid, std::string name) {
  return ListeningPort{"TCP", std::move(addr), port, "LISTENING", pid, std::move(name)};
}

TEST(TaskList, NamesEachPidAndKeepsTheLastNameOfARepeatedPid) {
  const ProcessNameTable names = parse_task_list(read_fixture("windows/tasklist.csv"));
  EXPECT_EQ(names.size(), 6U);
  EXPECT_EQ(names.at(0), "System Idle Process");
  EXPECT_EQ(names.at(4), "System");
  EXPECT_EQ(names.at(44336), "node.exe");
  EXPECT_EQ(names.at(7777), "ExtremelyLongProcessImageName.exe");
}

TEST(TaskList, InformationalAndBlankLinesGiveNoNames) {
  EXPECT_TRUE(parse_task_list(read_fixture("windows/tasklist-info.txt")).empty());
  EXPECT_TRUE(parse_task_list("").empty());
  EXPECT_TRUE(parse_task_list("\r\n\r\n").empty());
}

TEST(TaskList, PidFieldRules) {
  struct Case {
    std::string line;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {R"("a.exe","12","Console","1","1 K")", 12},
      {R"("a.exe","+12","Console")", 12},
      {R"("a.exe","4294967295")", 4294967295U},
      {R"("a.exe","4294967296")", std::nullopt},
      {R"("a.exe","-1")", std::nullopt},
      {R"("a.exe"," 12")", std::nullopt},
      {R"("a.exe","")", std::nullopt},
      {R"("a.exe",12)", std::nullopt},  // not split: one field
  };
  for (const auto& c : cases) {
    const auto names = parse_task_list(c.line);
    if (c.pid) {
      ASSERT_EQ(names.size(), 1U) << c.line;
      EXPECT_EQ(names.begin()->first, *c.pid) << c.line;
      EXPECT_EQ(names.begin()->second, "a.exe") << c.line;
    } else {
      EXPECT_TRUE(names.empty()) << c.line;
    }
  }
}

TEST(Netstat, KeepsListeningTcpRowsInPrintedOrderAndNamesThem) {
  const auto names = parse_task_list(read_fixture("windows/tasklist.csv"));
  const auto rows = parse_netstat(read_fixture("windows/netstat-ano.txt"), names);
  const std::vector<ListeningPort> expected{
      tcp("0.0.0.0:135", 135, 1284, "svchost.exe"),
      tcp("0.0.0.0:5432", 5432, 5432, "postgres.exe"),
      tcp("127.0.0.1:3000", 3000, 44336, "node.exe"),  // "Listening"
      tcp("[::]:135", 135, 1284, "svchost.exe"),
      tcp("[::1]:3000", 3000, 44336, "node.exe"),  // "tcp", "listening"
      tcp("[fe80::1c2b%12]:3001", 3001, 7777, "ExtremelyLongProcessImageName.exe"),
      tcp("0.0.0.0:80", 80, 0, "System Idle Process"),  // PID column "-"
      tcp("0.0.0.0:80", 80, 99999, "Unknown"),
      tcp("0.0.0.0:8080", 8080, 2200, "Unknown"),  // "ABHÖREN"
      tcp("0.0.0.0:5432", 5432, 5432, "postgres.exe"),
  };
  EXPECT_EQ(rows, expected);
}

TEST(Netstat, UnusablePortsAreSkipped) {
  for (const char* address :
       {"0.0.0.0:0", "0.0.0.0:", "0.0.0.0", "0.0.0.0:65536", "[::]:x", "0.0.0.0:-1"}) {
    const std::string line = std::string("  TCP  ") + address + "  0.0.0.0:0  LISTENING  4";
    EXPECT_TRUE(parse_netstat(line, {}).empty()) << address;
  }
  EXPECT_EQ(parse_netstat("TCP 0.0.0.0:+65535 0.0.0.0:0 LISTENING 4", {}).at(0).port, 65535);
}

TEST(Netstat, FieldsSplitAtAnyUnicodeWhiteSpace) {
  // No-break space and ideographic space between the columns.
  const auto rows = parse_netstat(
      "TCP\xC2\xA0"
      "0.0.0.0:22\xE3\x80\x80x LISTENING\t7",
      {});
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0], tcp("0.0.0.0:22", 22, 7, "Unknown"));
}

TEST(Ordering, SortsByPortKeepingPrintedOrderAndMergesOnlyNeighbours) {
  std::vector<ListeningPort> ports{
      tcp("0.0.0.0:443", 443, 1, "a"), tcp("0.0.0.0:80", 80, 10, "a"), tcp("[::]:80", 80, 20, "b"),
      tcp("0.0.0.0:80", 80, 10, "a"),  tcp("[::]:443", 443, 1, "a"),
  };
  sort_and_deduplicate(ports);
  const std::vector<ListeningPort> expected{
      tcp("0.0.0.0:80", 80, 10, "a"),
      tcp("[::]:80", 80, 20, "b"),
      tcp("0.0.0.0:80", 80, 10, "a"),  // A, B, A: only neighbours merge
      tcp("0.0.0.0:443", 443, 1, "a"),
  };
  EXPECT_EQ(ports, expected);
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

TEST(PortsReport, WidthsCountCharactersNotBytes) {
  const std::vector<ListeningPort> ports{tcp("0.0.0.0:1", 1, 2, "caf\xC3\xA9.exe")};
  EXPECT_NE(format_ports_report(ports, false).find("caf\xC3\xA9.exe                 2 "),
            std::string::npos);
}

// Stand-in `tasklist` and `netstat` alone on PATH, printing fixtures.
class WindowsToolsSource : public test_support::StandInTools {
 protected:
  void add_tool(const std::string& name, const std::string& fixture, int exit_code = 0) {
    install(name, read_fixture(fixture), "", exit_code);
  }
};

TEST_F(WindowsToolsSource, RunsBothToolsWithTheirArgumentsAndJoinsThem) {
  add_tool("tasklist", "windows/tasklist.csv", 1);  // exit codes are ignored
  add_tool("netstat", "windows/netstat-ano.txt", 1);
  auto ports = read_sockets_with_windows_tools();
  ASSERT_TRUE(ports) << ports.error().message;
  EXPECT_EQ(calls("tasklist"), std::vector<std::string>{"</FO><CSV></NH>"});
  EXPECT_EQ(calls("netstat"), std::vector<std::string>{"<-ano>"});
  sort_and_deduplicate(*ports);
  const std::vector<ListeningPort> expected{
      tcp("0.0.0.0:80", 80, 0, "System Idle Process"),
      tcp("0.0.0.0:80", 80, 99999, "Unknown"),
      tcp("0.0.0.0:135", 135, 1284, "svchost.exe"),
      tcp("127.0.0.1:3000", 3000, 44336, "node.exe"),
      tcp("[fe80::1c2b%12]:3001", 3001, 7777, "ExtremelyLongProcessImageName.exe"),
      tcp("0.0.0.0:5432", 5432, 5432, "postgres.exe"),
      tcp("0.0.0.0:8080", 8080, 2200, "Unknown"),
  };
  EXPECT_EQ(*ports, expected);
}

TEST_F(WindowsToolsSource, MissingTaskListLeavesEveryNameUnknown) {
  add_tool("netstat", "windows/netstat-ano.txt");
  const auto ports = read_sockets_with_windows_tools();
  ASSERT_TRUE(ports) << ports.error().message;
  ASSERT_FALSE(ports->empty());
  for (const auto& port : *ports) {
    EXPECT_EQ(port.process_name, "Unknown");
  }
}

TEST_F(WindowsToolsSource, MissingNetstatFailsWithTheSystemMessage) {
  add_tool("tasklist", "windows/tasklist.csv");
  const auto ports = read_sockets_with_windows_tools();
  ASSERT_FALSE(ports);
  EXPECT_EQ(ports.error().message, test_support::missing_tool_error("netstat"));
}

}  // namespace
}  // namespace host_inspect
