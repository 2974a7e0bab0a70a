// The line reader, alone and through the server's line loop and the built
// program: lines longer than one read, and lines longer than the limit,
// which are refused unread while the session goes on.
#include "mcp/line_reader.hpp"

#include "run_program.hpp"
#include "serve_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using mcp_test::method_not_found;
using mcp_test::serve_text;
using studio::mcp::k_max_line_bytes;
using studio::mcp::LineReader;

// Every line of `input` read `chunk` bytes at a time with a limit of
// `limit`, a line too long written as "<too long>".
std::vector<std::string> lines_of(const std::string& input, std::size_t limit, std::size_t chunk) {
  std::size_t at = 0;
  LineReader reader(
      [&](char* buffer, std::size_t size) -> host_inspect::Result<std::size_t> {
        const std::size_t n = std::min({size, chunk, input.size() - at});
        std::memcpy(buffer, input.data() + at, n);
        at += n;
        return n;
      },
      limit);
  std::vector<std::string> lines;
  for (auto line = reader.next_line(); line && *line; line = reader.next_line()) {
    lines.push_back((*line)->too_long ? "<too long>" : std::string((*line)->text));
  }
  return lines;
}

TEST(LineReader, LinesPastTheLimitAreMarkedAndTheNextLineIsRead) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"12345678\n123456789\nok\n", {"12345678", "<too long>", "ok"}},
      // The carriage return before a line feed is no part of the line.
      {"12345678\r\n12345678\r\r\nok", {"12345678", "<too long>", "ok"}},
      {"123456789012345678901234567890\nok\n", {"<too long>", "ok"}},
      {"ok\n123456789", {"ok", "<too long>"}},
      {"\n\n", {"", ""}},
  };
  for (const auto& [input, expected] : cases) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
      EXPECT_EQ(lines_of(input, 8, chunk), expected) << input << ", chunk " << chunk;
    }
  }
}

// A 50 MB line is passed over without being held: the reader's room stays
// within the limit and one read.
TEST(LineReader, HoldsNoMoreThanTheLimitOfALongLine) {
  std::size_t left = 50'000'000;
  bool fed_line = false;
  LineReader reader([&](char* buffer, std::size_t size) -> host_inspect::Result<std::size_t> {
    if (left == 0) {
      if (fed_line) {
        return 0;
      }
      fed_line = true;
      std::memcpy(buffer, "\nok\n", 4);
      return 4;
    }
    const std::size_t n = std::min(size, left);
    std::memset(buffer, '1', n);
    left -= n;
    return n;
  });
  auto line = reader.next_line();
  ASSERT_TRUE(line && *line);
  EXPECT_TRUE((*line)->too_long);
  EXPECT_LE(reader.m_buffer.size(), k_max_line_bytes + 2 * 64 * 1024);
  line = reader.next_line();
  ASSERT_TRUE(line && *line);
  EXPECT_EQ((*line)->text, "ok");
}

TEST(Transcript, LineUpToTheLimitIsAnsweredWholeAndALongerOneIsRefused) {
  // An id string that fills the line to the limit, and one byte more.
  const std::string head = R"({"method":"m","id":")";
  const std::string fits(k_max_line_bytes - head.size() - 2, 'x');
  const std::string expected =
      method_not_found("\"" + fits + "\"", "m") + "\n" +
      R"({"error":{"code":-32600,"message":"Invalid Request: the line is longer than 4194304 )"
      R"(bytes, the most one message may take; it was not read"},"id":null,"jsonrpc":"2.0"})"
      "\n" +
      method_not_found("2", "m") + "\n";
  const std::string input =
      head + fits + "\"}\r\n" + head + fits + "x\"}\n" + R"({"method":"m","id":2})";

  EXPECT_EQ(serve_text(input).out, expected);
  test_support::RunOptions options;
  options.stdin_text = input;
  const auto run = test_support::run_studio({"mcp"}, options);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out == expected) << "reply of " << run.out.size() << " bytes";
  EXPECT_EQ(run.err, "");
}

}  // namespace
