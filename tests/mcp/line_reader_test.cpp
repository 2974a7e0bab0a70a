// The line reader through the server's line loop and the built program: a
// line longer than any one read.
#include "run_program.hpp"
#include "serve_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using mcp_test::method_not_found;
using mcp_test::serve_text;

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
