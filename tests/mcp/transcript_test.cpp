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

#include <filesystem>

namespace {

using mcp_test::method_not_found;
using mcp_test::serve_text;

class Transcript : public test_support::StandInTools,
                   public ::testing::WithParamInterface<const char*> {};

TEST_P(Transcript, GivesExactlyTheExpectedLines) {
  const std::string name = std::string("mcp/") + GetParam();
  const std::string input = test_support::read_fixture(name + ".in");
  const std::string expected = test_support::read_fixture(name + ".out");
  const std::string expected_err =
      test_support::read_file(std::filesystem::path(VC_FIXTURES_ROOT) / (name + ".err"));
  const bool fails = !expected_err.empty();

  // One byte at a time splits every CR LF; 3 and 64 KiB split elsewhere.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{65536}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const auto served = serve_text(input, chunk);
    EXPECT_EQ(served.out, expected);
    EXPECT_EQ(served.err, expected_err);
  }

  test_support::RunOptions options = this->options();
  options.stdin_text = input;
  const auto run = test_support::run_studio({"mcp"}, options);
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, expected_err);
  EXPECT_EQ(run.status, fails ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Transcript,
                         ::testing::Values("handshake", "ids", "framing", "tools", "invalid_utf8",
                                           "invalid_utf8_blank", "invalid_utf8_surrogate"));

TEST(Transcript, InputThatEndsAtOnceWritesNothing) {
  const auto served = serve_text("");
  EXPECT_EQ(served.out, "");
  EXPECT_EQ(served.err, "");
  const auto run = test_support::run_studio({"mcp"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// An id nested as deep as the reader takes comes back; one level more, and
// the line is not taken as JSON, like any other line the reader refuses.
TEST(Transcript, DeeplyNestedLinesAreSkippedWithoutHarm) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string deepest = nested(127);
  const auto served =
      serve_text(R"({"method":"m","id":)" + deepest + "}\n" + R"({"method":"m","id":)" +
                 nested(128) + "}\n" + nested(3'000'000) + "\n" + R"({"method":"m","id":1})");
  EXPECT_EQ(served.out, method_not_found(deepest, "m") + "\n" + method_not_found("1", "m") + "\n");
  EXPECT_EQ(served.err, "");
}

TEST(Transcript, LineOfSeveralMegabytesIsAnsweredWhole) {
  const std::string id = "\"" + std::string(6 << 20, 'x') + "\"";
  const std::string expected = method_not_found(id, "m") + "\n" + method_not_found("2", "m") + "\n";
  const std::string input = R"({"method":"m","id":)" + id + "}\r\n" + R"({"method":"m","id":2})";

  EXPECT_EQ(serve_text(input).out, expected);
  test_support::RunOptions options;
  options.stdin_text = input;
  const auto run = test_support::run_studio({"mcp"}, options);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out == expected) << "reply of " << run.out.size() << " bytes";
  EXPECT_EQ(run.err, "");
}

}  // namespace
