// The wide `ports` report: its columns, and command lines cut to the
// terminal's width or left whole.
#include "report/ports_wide.hpp"

#include "files.hpp"
#include "host_inspect/text.hpp"
#include "terminal/cell_width.hpp"

#include <gtest/gtest.h>

namespace studio {
namespace {

using host_inspect::ListeningPort;
using host_inspect::PortHolder;

host_inspect::PortsAndHolders scene() {
  host_inspect::PortsAndHolders scan;
  scan.ports = {
      ListeningPort{"TCP", "0.0.0.0:22", 22, "LISTENING", 812, "sshd"},
      ListeningPort{"TCP", "[::]:3000", 3000, "LISTENING", 4242, "node"},
      ListeningPort{"TCP", "127.0.0.1:5432", 5432, "LISTENING", 0, "Unknown"},
  };
  scan.holders = {
      PortHolder{0, "Unknown", 999, "postgres", "", 0},
      PortHolder{812, "sshd", 0, "root", "sshd: /usr/sbin/sshd -D [listener] 0 of 10-100", 0},
      PortHolder{4242, "node", 1000, "d\xc3\xa9v",
                 "node /home/d\xc3\xa9v/caf\xc3\xa9-app/node_modules/.bin/vite --port 3000", 0},
  };
  return scan;
}

TEST(PortsWide, ReportMatchesItsFixtureWholeAndCutToTheTerminal) {
  const struct {
    std::size_t columns;
    const char* fixture;
  } cases[] = {
      {0, "ports/wide.txt"},
      {100, "ports/wide_100.txt"},
      // Narrower than the columns before COMMAND: it still shows how each begins.
      {60, "ports/wide_60.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_wide_ports_report(scene(), false, c.columns),
              test_support::read_fixture(c.fixture))
        << c.columns;
  }
}

// Wide characters take two cells: a row of them is cut to the terminal's
// cells, not its characters, and every column before it lines up.
TEST(PortsWide, RowsOfWideCharactersFitTheTerminalInCells) {
  host_inspect::PortsAndHolders scan = scene();
  scan.ports[1].process_name = "\xe6\x97\xa5\xe6\x9c\xac";  // 日本: four cells
  scan.holders[2].command_line =
      "python3 /srv/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x82\xa2"
      "\xe3\x83\x97\xe3\x83\xaa/\xe3\x82\xb5\xe3\x83\xbc\xe3\x83\x90\xe3\x83\xbc"
      ".py --port 3000 --workers 4 --reload";
  for (const std::size_t columns : {100u, 90u, 120u}) {
    const std::string report = format_wide_ports_report(scan, false, columns);
    for (const std::string_view line : host_inspect::split_lines(report)) {
      EXPECT_LE(display_width(line), columns) << line;
    }
    // PID starts at the same cell on every row, after PROCESS NAME's 24.
    for (const std::string_view pid : {" 812 ", " 4242 ", " 0        1"}) {
      const std::size_t at = report.find(pid);
      ASSERT_NE(at, std::string::npos) << pid;
      const std::size_t row = report.rfind('\n', at) + 1;
      EXPECT_EQ(display_width(std::string_view(report).substr(row, at + 1 - row)), 43u) << pid;
    }
    EXPECT_NE(report.find("\u2026\n"), std::string::npos) << report;
  }
}

TEST(PortsWide, JsonAddsUserAndCommandLineToEachRecord) {
  const std::string json = wide_ports_json(scene());
  EXPECT_EQ(json.substr(0, json.find("},") + 1),
            "[{\"protocol\":\"TCP\",\"local_addr\":\"0.0.0.0:22\",\"port\":22,\"state\":"
            "\"LISTENING\",\"pid\":812,\"process_name\":\"sshd\",\"user\":\"root\","
            "\"command_line\":\"sshd: /usr/sbin/sshd -D [listener] 0 of 10-100\"}");
  EXPECT_NE(json.find("\"pid\":0,\"process_name\":\"Unknown\",\"user\":\"postgres\","
                      "\"command_line\":\"\"}]\n"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace studio
