// When a request has arrived in full, and what its request line, headers and
// body are.
#include "ui/http_request.hpp"

#include "files.hpp"

#include <gtest/gtest.h>

#include <string>

namespace studio::ui {
namespace {

struct CompleteCase {
  const char* name;
  std::string received;
  bool complete;
};

TEST(RequestComplete, NeedsTheBlankLineAndContentLengthBytesOfBody) {
  const CompleteCase cases[] = {
      {"nothing yet", "", false},
      {"head still open", "GET / HTTP/1.1\r\nHost: localhost:6060\r\n", false},
      {"head ended", "GET / HTTP/1.1\r\nHost: localhost:6060\r\n\r\n", true},
      {"bare line feeds", "GET / HTTP/1.0\n\n", true},
      {"body not yet sent", "POST /api/kill HTTP/1.1\r\nContent-Length: 12\r\n\r\n", false},
      {"body one byte short", "POST /api/kill HTTP/1.1\r\nContent-Length: 12\r\n\r\n{\"port\":80",
       false},
      {"body in full", "POST /api/kill HTTP/1.1\r\nContent-Length: 12\r\n\r\n{\"port\":801}", true},
      {"name in any case", "POST / HTTP/1.1\r\ncontent-LENGTH:  2 \r\n\r\n{", false},
      {"no number: no body awaited", "POST / HTTP/1.1\r\nContent-Length: many\r\n\r\n", true},
      {"the first one counts", "POST / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 9\r\n\r\n",
       true},
      {"not a header once in the body", "POST / HTTP/1.1\r\n\r\nContent-Length: 9\r\n\r\n", true},
      {"more than announced", "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n{}", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_complete(c.received), c.complete) << c.name;
  }
}

TEST(RequestComplete, ARealBrowsersPostIsWholeOnlyWithItsBody) {
  const std::string request = test_support::read_fixture("hud/chromium_kill_post.http");
  const auto blank = request.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  EXPECT_FALSE(request_complete(request.substr(0, blank + 4)));
  EXPECT_FALSE(request_complete(request.substr(0, request.size() - 1)));
  EXPECT_TRUE(request_complete(request));
}

struct ParseCase {
  const char* name;
  std::string bytes;
  std::string method;
  std::string path;
  std::string body;
};

TEST(ParseRequest, MethodPathAndBody) {
  const ParseCase cases[] = {
      {"plain GET", "GET /api/ports HTTP/1.1\r\nHost: localhost:6060\r\n\r\n", "GET", "/api/ports",
       ""},
      {"POST with body", "POST /api/kill HTTP/1.1\r\nContent-Length: 11\r\n\r\n{\"port\":80}",
       "POST", "/api/kill", "{\"port\":80}"},
      {"no version", "GET /\r\n\r\n", "GET", "/", ""},
      {"runs of white space", "GET \t /x   HTTP/1.1  extra\r\n\r\n", "GET", "/x", ""},
      {"Unicode white space splits too", "GET\xE2\x80\x83/y HTTP/1.1\r\n\r\n", "GET", "/y", ""},
      {"bare line feeds: all head, no body", "POST /api/kill HTTP/1.1\nHost: a\n\n{\"port\":1}",
       "POST", "/api/kill", ""},
      {"no blank line at all", "GET /index.html HTTP/1.1\r\nHost: a", "GET", "/index.html", ""},
      {"query kept in the path", "GET /api/snapshot?t=1 HTTP/1.1\r\n\r\n", "GET",
       "/api/snapshot?t=1", ""},
      {"everything after the blank line", "POST / HTTP/1.1\r\n\r\n{}\r\n\r\nmore", "POST", "/",
       "{}\r\n\r\nmore"},
      {"invalid UTF-8 replaced", "GET /\xFF HTTP/1.1\r\n\r\n\xC3", "GET", "/\xEF\xBF\xBD",
       "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const auto request = parse_request(c.bytes);
    ASSERT_TRUE(request.has_value()) << c.name;
    EXPECT_EQ(request->method, c.method) << c.name;
    EXPECT_EQ(request->path, c.path) << c.name;
    EXPECT_EQ(request->body, c.body) << c.name;
  }
}

TEST(ParseRequest, ARequestLineOfFewerThanTwoWordsIsNoRequest) {
  for (const std::string bytes : {"", "GET\r\n\r\n", "GET", "   \r\n\r\n",
                                  "\r\nGET / HTTP/1.1\r\n\r\n", "\r\n\r\nGET / HTTP/1.1"}) {
    EXPECT_FALSE(parse_request(bytes).has_value()) << bytes;
  }
}

TEST(ParseRequest, HeadersWithTheirValuesTrimmedUpToTheBlankLine) {
  const auto request = parse_request(
      "POST /api/kill HTTP/1.1\r\nHost:  localhost:6060 \r\nORIGIN:\thttp://localhost:6060\r\n"
      "no colon here\r\nhost: second\r\n\r\nHost: in the body");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(header_values(*request, "host"),
            (std::vector<std::string_view>{"localhost:6060", "second"}));
  EXPECT_EQ(header_values(*request, "Origin"),
            (std::vector<std::string_view>{"http://localhost:6060"}));
  EXPECT_TRUE(header_values(*request, "Content-Length").empty());
}

TEST(ParseRequest, ARealBrowsersPost) {
  const auto request = parse_request(test_support::read_fixture("hud/chromium_kill_post.http"));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->path, "/api/kill");
  EXPECT_EQ(request->body, "{\"port\":41234}");
  EXPECT_EQ(header_values(*request, "Origin"),
            (std::vector<std::string_view>{"http://127.0.0.1:38117"}));
}

}  // namespace
}  // namespace studio::ui
