// The Windows program as an MCP server under Wine: requests ending in CR LF
// or LF, replies ending in a bare line feed whether standard output is a pipe
// or a file, and list_ports and find_port through stand-ins for tasklist and
// netstat that print a developer machine's output.
#include "files.hpp"
#include "run_program.hpp"
#include "stand_in_tools.hpp"

#include <gtest/gtest.h>

namespace {

using test_support::read_fixture;

class WindowsMcp : public test_support::StandInTools {};

TEST_F(WindowsMcp, AnswersInBareLineFeedsThroughAPipeAndIntoAFile) {
  install("tasklist", read_fixture("windows/tasklist-dev.csv"));
  install("netstat", read_fixture("windows/netstat-dev.txt"));
  const std::string expected = read_fixture("mcp/windows.out");
  auto through_pipe = options();
  through_pipe.stdin_text = read_fixture("mcp/windows.in");
  auto into_file = through_pipe;
  into_file.stdout_file = m_dir / "replies.txt";

  for (const auto& run_options : {through_pipe, into_file}) {
    SCOPED_TRACE(run_options.stdout_file.empty() ? "pipe" : "file");
    const auto run = test_support::run_studio({"mcp"}, run_options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.find('\r'), std::string::npos);
    EXPECT_EQ(run.out, expected);
  }
}

}  // namespace
