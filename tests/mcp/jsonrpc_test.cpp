// The line checks of the JSON-RPC reader through the server's line loop:
// values nested deeper than the reader builds.
#include "serve_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using mcp_test::method_not_found;
using mcp_test::serve_text;

// The reader takes values nested to any depth, leaving out what lies deeper
// than 128 levels: under 2024-11-05 a request is answered as it stands, an
// id that deep being no string and no integer; newer versions answer such a
// line with a parse error that names the id when it could be read.
TEST(Transcript, DeeplyNestedLinesAreAnsweredWhereTheirIdCanBeRead) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // Just under the longest line the reader takes.
  const std::string deepest_line = nested(2'000'000);
  const std::string invalid_id =
      R"({"error":{"code":-32600,"message":"Invalid Request: \"id\" must be a string or an )"
      R"(integer"},"id":null,"jsonrpc":"2.0"})";
  const auto served =
      serve_text(R"({"method":"m","id":)" + nested(127) + "}\n" +  // built, but no id
                 R"({"method":"m","id":)" + nested(128) + "}\n" +  // too deep to be built
                 R"({"method":"m","params":)" + nested(200) + R"(,"id":2})" + "\n" + R"({"id":)" +
                 nested(200) + R"(,"method":"m","id":3})" + "\n" +  // the last id counts
                 deepest_line + "\n" +                              // no object: no id
                 R"({"method":"m","id":4})");
  EXPECT_EQ(served.out, invalid_id + "\n" + invalid_id + "\n" + method_not_found("2", "m") + "\n" +
                            method_not_found("3", "m") + "\n" + method_not_found("null", "") +
                            "\n" + method_not_found("4", "m") + "\n");
  EXPECT_EQ(served.err, "");

  const std::string initialize =
      R"({"id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n";
  const auto newer =
      serve_text(initialize + R"({"method":"m","params":)" + nested(200) + R"(,"id":2})" + "\n" +
                 R"({"method":"m","id":)" + nested(200) + "}\n" + deepest_line + "\n");
  const std::string too_deep =
      R"({"error":{"code":-32700,"message":"Parse error: values are nested deeper than 128 )"
      R"(levels"},"id":)";
  EXPECT_EQ(newer.out.substr(newer.out.find('\n') + 1), too_deep +
                                                            "2,"
                                                            R"("jsonrpc":"2.0"})"
                                                            "\n" +
                                                            too_deep +
                                                            "null,"
                                                            R"("jsonrpc":"2.0"})"
                                                            "\n" +
                                                            too_deep +
                                                            "null,"
                                                            R"("jsonrpc":"2.0"})"
                                                            "\n");
}

}  // namespace
