// The Windows tools' text as Windows prints it in other languages: listening
// sockets are found whatever word the state column holds, in UTF-8 and in the
// console code page of that language's Windows.
#include "windows/windows_tools.hpp"

#include "files.hpp"
#include "report/console_report.hpp"
#include "stand_in_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host_inspect {
namespace {

using studio::format_port_exclusion;
using test_support::read_fixture;

ListeningPort tcp(std::string addr, std::uint16_t port, std::uint32_t pid, std::string name) {
  return ListeningPort{"TCP", std::move(addr), port, "LISTENING", pid, std::move(name)};
}

TEST(NetstatLanguages, EveryLanguageAndCodePageGivesTheSameListeners) {
  // One machine's sockets, printed by German, French, Spanish, Japanese and
  // Russian Windows, each in UTF-8 and in its OEM code page.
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

}  // namespace
}  // namespace host_inspect
