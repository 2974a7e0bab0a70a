// Transcripts: the lines of tests/fixtures/mcp/NAME.in must give exactly the
// lines of NAME.out, and the failure of NAME.err when there is one. Each is
// run in this process, handed over in chunks of several sizes, and through
// the built program's standard streams. `docker` is not on PATH, so the
// container tools give the same answers everywhere.
#include "files.hpp"
#include "run_program.hpp"
#include "serve_text.hpp"
#include "stand_in_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

namespace {

using mcp_test::serve_text;

// A fixture, and how the server is run for it. Under 2024-11-05 replies come
// in request order; under newer versions tool calls run beside the rest, so
// the lines are compared in sorted order and the client holds its end of
// input open until every reply has come.
struct Case {
  const char* name;
  bool read_only = false;
  bool in_order = true;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) {
    out += line + "\n";
  }
  return out;
}

class Transcript : public test_support::StandInTools, public ::testing::WithParamInterface<Case> {};

TEST_P(Transcript, GivesExactlyTheExpectedLines) {
  const Case& c = GetParam();
  const std::string name = std::string("mcp/") + c.name;
  const std::string input = test_support::read_fixture(name + ".in");
  const std::string expected = test_support::read_fixture(name + ".out");
  const std::string expected_err =
      test_support::read_file(std::filesystem::path(VC_FIXTURES_ROOT) / (name + ".err"));
  const bool fails = !expected_err.empty();
  const std::size_t replies =
      c.in_order ? 0 : static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '\n'));
  const auto comparable = [&](const std::string& out) {
    return c.in_order ? out : sorted_lines(out);
  };
  studio::mcp::ServerOptions options;
  options.read_only = c.read_only;

  // One byte at a time splits every CR LF; 3 and 64 KiB split elsewhere.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{65536}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const auto served = serve_text(input, chunk, options, replies);
    EXPECT_EQ(comparable(served.out), comparable(expected));
    EXPECT_EQ(served.err, expected_err);
  }

  test_support::RunOptions run_options = this->options();
  run_options.stdin_text = input;
  run_options.stdin_open_until_lines = replies;
  std::vector<std::string> args{"mcp"};
  if (c.read_only) {
    args.push_back("--read-only");
  }
  const auto run = test_support::run_studio(args, run_options);
  EXPECT_EQ(comparable(run.out), comparable(expected));
  EXPECT_EQ(run.err, expected_err);
  EXPECT_EQ(run.status, fails ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Transcript,
    ::testing::Values(Case{"handshake"}, Case{"ids"}, Case{"framing"}, Case{"tools"},
                      Case{"invalid_utf8"}, Case{"read_only", true},
                      Case{"v2025_06_18", false, false}, Case{"v2025_03_26", false, false},
                      Case{"v2025_06_18_read_only", true, false}, Case{"v2025_11_25", false, false},
                      Case{"v2026_07_28", false, false}),
    [](const ::testing::TestParamInfo<Case>& each) { return std::string(each.param.name); });

TEST(Transcript, InputThatEndsAtOnceWritesNothing) {
  const auto served = serve_text("");
  EXPECT_EQ(served.out, "");
  EXPECT_EQ(served.err, "");
  const auto run = test_support::run_studio({"mcp"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

}  // namespace
