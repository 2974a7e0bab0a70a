// The Windows tools' text as Windows prints it in other languages: listening
// sockets are found whatever word the state column holds, in UTF-8 and in the
// console code page of that language's Windows.
#include "windows_tools.hpp"

#include "files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host_inspect {
namespace {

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

}  // namespace
}  // namespace host_inspect
