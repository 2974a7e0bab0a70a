// The Windows tools (windows/windows_tools): the parsers of `tasklist`,
// `netstat -ano` and `netsh ... excludedportrange` output, the tools' text in
// the layout of Windows in other languages (hand-written samples, see
// fixtures/windows/README.md: listening sockets are found whatever word the
// state column holds, in UTF-8 and in the console code page of that
// language's Windows), and running the tools and `taskkill` as stand-ins.
#include "windows/windows_tools.hpp"

#include "files.hpp"
#include "host_inspect/port_scanner.hpp"
#include "record_printers.hpp"
#include "stand_in_tools.hpp"
#include "test_platform.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace host_inspect {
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

TEST(NetstatLanguages, EveryLanguageAndCodePageGivesTheSameListeners) {
  // One machine's sockets in the layout of German, French, Spanish, Japanese
  // and Russian Windows, each in UTF-8 and in its OEM code page.
  const auto names = parse_task_list(read_fixture("windows/tasklist-dev.csv"));
  const std::vector<ListeningPort> expected{
      tcp("0.0.0.0:135", 135, 21104, "svchost.exe"),
      tcp("0.0.0.0:445", 445, 4, "System"),
      tcp("0.0.0.0:5432", 5432, 25844, "postgres.exe"),
      tcp("127.0.0.1:3000", 3000, 29320, "node.exe"),
      tcp("[::]:135", 135, 21104, "svchost.exe"),
      tcp("[::]:445", 445, 4, "System"),
      tcp("[::1]:5173", 5173, 29320, "node.exe"),
  };
  for (const char* file : {"netstat-de.utf8.txt", "netstat-de.cp850.txt", "netstat-fr.utf8.txt",
                           "netstat-fr.cp850.txt", "netstat-es.utf8.txt", "netstat-es.cp850.txt",
                           "netstat-ja.utf8.txt", "netstat-ja.cp932.txt", "netstat-ru.utf8.txt",
                           "netstat-ru.cp866.txt"}) {
    const std::string text = decode_tool_text(read_fixture(std::string("windows/") + file));
    EXPECT_EQ(parse_netstat(text, names), expected) << file;
  }
}

TEST(NetstatLanguages, AListenerIsARowWithNoRemoteEndOrTheEnglishWord) {
  struct Case {
    const char* line;
    std::uint32_t pid;  // 0: no listener
  };
  const Case cases[] = {
      {"  TCP    0.0.0.0:8080   0.0.0.0:0   IN ASCOLTO   2200", 2200},  // two words
      {"  TCP    [::]:8080      [::]:0      NAS\xC5\x81UCHIWANIE  2200", 2200},
      {"  TCP    0.0.0.0:8080   0.0.0.0:0   ABH\xEF\xBF\xBDREN  2200", 2200},  // lost byte
      {"  TCP    0.0.0.0:8080   1.2.3.4:80  LISTENING    2200", 2200},         // as ever
      {"  TCP    127.0.0.1:8080 127.0.0.1:50000 HERGESTELLT 2200", 0},
      {"  TCP    0.0.0.0:8080   0.0.0.0:1   WARTEND      2200", 0},
      {"  TCP    0.0.0.0:8080   127.0.0.1:0 WARTEND      2200", 0},
      {"  UDP    0.0.0.0:8080   0.0.0.0:0   ABH\xC3\x96REN  2200", 0},
      {"  TCP    0.0.0.0:8080   0.0.0.0:0   2200", 0},  // four columns
  };
  for (const auto& c : cases) {
    const auto rows = parse_netstat(c.line, {});
    if (c.pid == 0) {
      EXPECT_TRUE(rows.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(rows.size(), 1U) << c.line;
    EXPECT_EQ(rows[0].port, 8080) << c.line;
    EXPECT_EQ(rows[0].pid, c.pid) << c.line;
    EXPECT_EQ(rows[0].state, "LISTENING") << c.line;
  }
}

TEST(NetstatLingering, RowsOfThePortThatDoNotListenInPrintedOrder) {
  const std::string text =
      read_fixture("windows/netstat-dev.txt") +
      "  TCP    127.0.0.1:5432         127.0.0.1:50124        TIME_WAIT       0\r\n"
      "  TCP    [::1]:5432             [::1]:50125            CLOSE_WAIT      25844\r\n";
  const auto sockets = parse_netstat_lingering(text, 5432);
  ASSERT_EQ(sockets.size(), 3U);
  EXPECT_EQ(sockets[0].local_addr, "127.0.0.1:5432");
  EXPECT_EQ(sockets[0].state, "ESTABLISHED");
  EXPECT_EQ(sockets[1].state, "TIME_WAIT");
  EXPECT_EQ(sockets[1].seconds_left, 0U);  // netstat does not say
  EXPECT_EQ(sockets[2].local_addr, "[::1]:5432");
  EXPECT_EQ(sockets[2].state, "CLOSE_WAIT");
  // A listener, another port, a remote end on the port, UDP: none of them.
  for (const char* line : {"  TCP    0.0.0.0:5432  0.0.0.0:0  LISTENING  1",
                           "  TCP    127.0.0.1:5433  127.0.0.1:1  TIME_WAIT  0",
                           "  TCP    127.0.0.1:50122  127.0.0.1:5432  ESTABLISHED  9",
                           "  UDP    0.0.0.0:5432  *:*  9"}) {
    EXPECT_TRUE(parse_netstat_lingering(line, 5432).empty()) << line;
  }
  // A translated state word, as printed.
  EXPECT_EQ(parse_netstat_lingering(read_fixture("windows/netstat-de.utf8.txt"), 3000).at(0).state,
            "HERGESTELLT");
}

TEST(ToolText, ValidUtf8IsKeptAsItIs) {
  for (const std::string& text :
       {std::string(), std::string("plain\r\n"), std::string("\"Caf\xC3\xA9.exe\",\"12\"\r\n"),
        std::string("\xE3\x82\xA2\xEF\xBF\xBD")}) {
    EXPECT_EQ(decode_tool_text(text), text);
  }
}

TEST(ExcludedPorts, RangesInEnglishAndGermanWithTheAdministeredMark) {
  EXPECT_EQ(parse_excluded_port_ranges(read_fixture("windows/netsh-excludedportrange-en.txt")),
            (std::vector<ExcludedPortRange>{{1501, 1501, false},
                                            {5357, 5357, false},
                                            {49709, 49808, false},
                                            {49809, 49908, false},
                                            {50000, 50059, true}}));
  EXPECT_EQ(parse_excluded_port_ranges(
                decode_tool_text(read_fixture("windows/netsh-excludedportrange-de.cp850.txt"))),
            (std::vector<ExcludedPortRange>{
                {5357, 5357, false}, {50000, 50059, true}, {61320, 61419, false}}));
}

TEST(ExcludedPorts, LinesThatAreNoRangeAreSkipped) {
  for (const char* line : {"Start Port    End Port", "----------    --------", "  10  20  +",
                           "  10  20  *  *", "  20  10", "  10  70000", "  10", "* - x."}) {
    EXPECT_TRUE(parse_excluded_port_ranges(line).empty()) << line;
  }
}

class ExcludedPortsFromNetsh : public test_support::StandInTools {};

TEST_F(ExcludedPortsFromNetsh, FindsTheRangeOfAPortAndAsksBothFamilies) {
  install("netsh", read_fixture("windows/netsh-excludedportrange-en.txt"));
  EXPECT_EQ(find_port_exclusion(50059), (ReservedPortRange{"IPv4", 50000, 50059, true}));
  EXPECT_EQ(find_port_exclusion(49808), (ReservedPortRange{"IPv4", 49709, 49808, false}));
  EXPECT_EQ(find_port_exclusion(50060), std::nullopt);
  const std::string ipv4 = "<interface><ipv4><show><excludedportrange><protocol=tcp>";
  const std::string ipv6 = "<interface><ipv6><show><excludedportrange><protocol=tcp>";
  EXPECT_EQ(calls("netsh"), (std::vector<std::string>{ipv4, ipv4, ipv4, ipv6}));
}

TEST_F(ExcludedPortsFromNetsh, NoNetshNoExclusion) {
  EXPECT_EQ(find_port_exclusion(50010), std::nullopt);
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

TEST_F(WindowsToolsSource, ANetstatThatFailsAndListsNoRowIsAnErrorNamingIt) {
  add_tool("tasklist", "windows/tasklist.csv");
  install("netstat", "", "The requested operation requires elevation.\r\n", 1);
  const auto failed = read_sockets_with_windows_tools();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "netstat -ano failed with exit status 1: The requested operation requires elevation.");
  // Nothing said at all.
  install("netstat", "\r\nActive Connections\r\n", "", 2);
  const auto silent = read_sockets_with_windows_tools();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message, "netstat -ano failed with exit status 2: Active Connections");
  // Rows count whatever the exit code.
  install("netstat", read_fixture("windows/netstat-ano.txt"), "", 1);
  EXPECT_TRUE(read_sockets_with_windows_tools());
}

TEST_F(WindowsToolsSource, MissingNetstatFailsWithTheSystemMessage) {
  add_tool("tasklist", "windows/tasklist.csv");
  const auto ports = read_sockets_with_windows_tools();
  ASSERT_FALSE(ports);
  EXPECT_EQ(ports.error().message, test_support::missing_tool_error("netstat"));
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
