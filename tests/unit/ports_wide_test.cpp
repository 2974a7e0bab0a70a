// The wide `ports` report: its columns, and command lines cut to the
// terminal's width or left whole.
#include "report/ports_wide.hpp"

#include "files.hpp"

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
      {60, "ports/wide_60.txt"},  // narrower than the columns before COMMAND
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_wide_ports_report(scene(), false, c.columns),
              test_support::read_fixture(c.fixture))
        << c.columns;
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
