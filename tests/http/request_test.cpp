// When a request has arrived in full, what is refused before it is served,
// and what its request line, headers and body are.
#include "http/request.hpp"

#include "files.hpp"

#include <gtest/gtest.h>

#include <string>

namespace studio::http {
namespace {

using State = RequestScan::State;

// Feeds raw request bytes to scan_request and parse_request and compares the results with tables
// of expected values. The scan tests settle when received bytes are partial, whole or refused. The
// parse tests hand bytes straight to parse_request without a scan, so they also cover input that
// ends before its blank line. A recorded browser request goes through both functions, so both must
// agree with the same fixture.
struct ScanCase {
  const char* name;
  std::string received;
  State state;
  // Left empty by the table of partial and whole requests, whose test compares the state alone.
  std::string_view status = {};
};

// A body counts as awaited only when a header announces it, and bytes beyond the announced length
// do not stop a request from being whole. The mixed-case name with one of its two bytes stays
// partial, which shows that the header was recognised and its padded value read as 2; were it
// ignored, the request would be whole.
TEST(ScanRequest, WholeOnlyWithTheEmptyLineAndContentLengthBytesOfBody) {
  const ScanCase cases[] = {
      {"nothing yet", "", State::partial},
      {"head still open", "GET / HTTP/1.1\r\nHost: localhost:6060\r\n", State::partial},
      {"head ended", "GET / HTTP/1.1\r\nHost: localhost:6060\r\n\r\n", State::whole},
      {"bare line feeds", "GET / HTTP/1.0\n\n", State::whole},
      {"line ends of both kinds", "GET / HTTP/1.0\r\nHost: a\n\r\n", State::whole},
      {"body not yet sent", "POST /api/kill HTTP/1.1\r\nContent-Length: 12\r\n\r\n",
       State::partial},
      {"body one byte short", "POST /api/kill HTTP/1.1\r\nContent-Length: 12\r\n\r\n{\"port\":80",
       State::partial},
      {"body in full", "POST /api/kill HTTP/1.1\r\nContent-Length: 12\r\n\r\n{\"port\":801}",
       State::whole},
      {"bare line feeds, body awaited", "POST / HTTP/1.1\nContent-Length: 2\n\n{", State::partial},
      {"name in any case", "POST / HTTP/1.1\r\ncontent-LENGTH:  2 \r\n\r\n{", State::partial},
      {"the same length twice",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n{", State::whole},
      {"not a header once in the body", "POST / HTTP/1.1\r\n\r\nContent-Length: 9\r\n\r\n",
       State::whole},
      {"more than announced", "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n{}", State::whole},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan_request(c.received).state, c.state) << c.name;
  }
}

// Each refusal must carry its own status line. An oversized head is refused even before its blank
// line, and an oversized body on its announced length alone, with no body byte received. The
// signed length comes with exactly two bytes of body, so a number parser that accepted the plus
// sign would report the request whole.
TEST(ScanRequest, WhatCannotBeReadWholeOrSafelyIsRefused) {
  // The value alone fills the limit, so the name and line end push the head past it whatever
  // k_head_limit is.
  const std::string cookie = "Cookie: " + std::string(k_head_limit, 'c') + "\r\n";
  // The two NUL cases pass their lengths, 51 and 27, because a string built from a bare literal
  // would stop at the NUL. Whoever edits those literals must count the bytes again.
  const ScanCase cases[] = {
      {"head over the limit, not yet ended", "GET / HTTP/1.1\r\n" + cookie, State::refused,
       "431 Request Header Fields Too Large"},
      {"head over the limit, ended", "GET / HTTP/1.1\r\n" + cookie + "\r\n", State::refused,
       "431 Request Header Fields Too Large"},
      {"request line over the limit", "GET /" + std::string(k_head_limit, 'x'), State::refused,
       "431 Request Header Fields Too Large"},
      {"body over the limit",
       "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(k_body_limit + 1) + "\r\n\r\n",
       State::refused, "413 Content Too Large"},
      {"chunked", "POST /api/kill HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", State::refused,
       "501 Not Implemented"},
      {"white space before the colon", "GET / HTTP/1.1\r\nHost :x\r\n\r\n", State::refused,
       "400 Bad Request"},
      {"folded line", "GET / HTTP/1.1\r\nX-A: 1\r\n Host: localhost:6060\r\n\r\n", State::refused,
       "400 Bad Request"},
      {"no colon", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", State::refused, "400 Bad Request"},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: many\r\n\r\n", State::refused,
       "400 Bad Request"},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\n{}", State::refused,
       "400 Bad Request"},
      {"lengths disagree", "POST / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 9\r\n\r\n",
       State::refused, "400 Bad Request"},
      {"another expectation", "POST / HTTP/1.1\r\nExpect: 200-ok\r\n\r\n", State::refused,
       "417 Expectation Failed"},
      {"NUL in a value",
       std::string("POST /api/kill HTTP/1.1\r\nHost: 127.0.0.1:6060\0x\r\n\r\n", 51),
       State::refused, "400 Bad Request"},
      {"NUL in a name", std::string("POST / HTTP/1.1\r\nX\0Y: 1\r\n\r\n", 27), State::refused,
       "400 Bad Request"},
      {"carriage return inside a value", "GET / HTTP/1.1\r\nX-A: 1\rHost: evil\r\n\r\n",
       State::refused, "400 Bad Request"},
      {"escape in a value", "GET / HTTP/1.1\r\nUser-Agent: \x1b[31m\r\n\r\n", State::refused,
       "400 Bad Request"},
      {"DEL in a value", "GET / HTTP/1.1\r\nX-A: a\x7f\r\n\r\n", State::refused, "400 Bad Request"},
      {"name beyond ASCII", "GET / HTTP/1.1\r\nH\xc3\xb6st: x\r\n\r\n", State::refused,
       "400 Bad Request"},
      {"separator in a name", "GET / HTTP/1.1\r\nX(A): 1\r\n\r\n", State::refused,
       "400 Bad Request"},
  };
  for (const auto& c : cases) {
    const RequestScan scan = scan_request(c.received);
    EXPECT_EQ(scan.state, c.state) << c.name;
    EXPECT_EQ(scan.status, c.status) << c.name;
    // Only the presence of a reason is checked, so its wording can change freely.
    EXPECT_FALSE(scan.reason.empty()) << c.name;
  }
  // Tabs, bytes beyond ASCII in values (obs-text) and every token character in names stay.
  EXPECT_EQ(scan_request("GET / HTTP/1.1\r\nX-A\t: 1\r\n\r\n").state, State::refused);
  // A tab is accepted inside a value, though the request just above is refused for one between
  // name and colon.
  EXPECT_EQ(
      scan_request("GET / HTTP/1.1\r\nX-A: a\tb \xc3\xa9\r\n!#$%&'*+-.^_`|~09az: 1\r\n\r\n").state,
      State::whole);
  // Within the limit a head of browser-sized cookies is whole.
  const std::string cookies = "Cookie: " + std::string(16 * 1024, 'c') + "\r\n";
  // Keeps k_head_limit above 16 KiB, since the cookie value alone takes 16384 bytes.
  EXPECT_EQ(scan_request("GET / HTTP/1.1\r\n" + cookies + "\r\n").state, State::whole);
}

TEST(ScanRequest, AContinueIsAskedForOnlyWhileTheBodyIsStillToCome) {
  // The capital C shows that the expectation is matched in any case.
  const std::string head =
      "POST /api/kill HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n";
  EXPECT_TRUE(scan_request(head).expects_continue);
  // Both announced bytes have arrived, so an interim reply would have nothing left to ask for.
  EXPECT_FALSE(scan_request(head + "{}").expects_continue);
  EXPECT_EQ(scan_request(head + "{}").state, State::whole);
}

TEST(ScanRequest, ARealBrowsersPostIsWholeOnlyWithItsBody) {
  const std::string request = test_support::read_fixture("hud/chromium_kill_post.http");
  const auto blank = request.find("\r\n\r\n");
  // Stops here if the blank line is not found, since npos + 4 wraps round to 3 and the next check
  // would scan just the first three bytes.
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(scan_request(request.substr(0, blank + 4)).state, State::partial);
  // Holds only while the fixture ends with the last byte of its body; with a stray newline at its
  // end, dropping one byte would still leave a whole request.
  EXPECT_EQ(scan_request(request.substr(0, request.size() - 1)).state, State::partial);
  EXPECT_EQ(scan_request(request).state, State::whole);
}

struct ParseCase {
  const char* name;
  std::string bytes;
  std::string method;
  std::string path;
  std::string body;
};

// Content-Length counts bytes as received, before invalid UTF-8 is replaced: the single body byte
// C3 is taken whole and then becomes the three bytes EF BF BD. Words after the path are ignored,
// so the version may be absent or followed by more.
TEST(ParseRequest, MethodPathAndBody) {
  const ParseCase cases[] = {
      {"plain GET", "GET /api/ports HTTP/1.1\r\nHost: localhost:6060\r\n\r\n", "GET", "/api/ports",
       ""},
      {"POST with body", "POST /api/kill HTTP/1.1\r\nContent-Length: 11\r\n\r\n{\"port\":80}",
       "POST", "/api/kill", "{\"port\":80}"},
      {"no version", "GET /\r\n\r\n", "GET", "/", ""},
      {"runs of white space", "GET \t /x   HTTP/1.1  extra\r\n\r\n", "GET", "/x", ""},
      {"Unicode white space splits too", "GET\xE2\x80\x83/y HTTP/1.1\r\n\r\n", "GET", "/y", ""},
      {"bare line feeds", "POST /api/kill HTTP/1.1\nContent-Length: 10\n\n{\"port\":1}", "POST",
       "/api/kill", "{\"port\":1}"},
      {"no blank line at all", "GET /index.html HTTP/1.1\r\nHost: a", "GET", "/index.html", ""},
      {"query kept in the path", "GET /api/snapshot?t=1 HTTP/1.1\r\n\r\n", "GET",
       "/api/snapshot?t=1", ""},
      {"Content-Length bytes of body", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}more", "POST",
       "/", "{}"},
      {"no Content-Length: no body", "POST / HTTP/1.1\r\n\r\n{}", "POST", "/", ""},
      {"invalid UTF-8 replaced", "GET /\xFF HTTP/1.1\r\nContent-Length: 1\r\n\r\n\xC3", "GET",
       "/\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const auto request = parse_request(c.bytes);
    ASSERT_TRUE(request.has_value()) << c.name;
    EXPECT_EQ(request->method, c.method) << c.name;
    EXPECT_EQ(request->path, c.path) << c.name;
    EXPECT_EQ(request->body, c.body) << c.name;
  }
}

// The request line is the very first line, even when it is empty: a line end ahead of a valid GET
// makes it no request, rather than being skipped.
TEST(ParseRequest, ARequestLineOfFewerThanTwoWordsIsNoRequest) {
  for (const std::string bytes : {"", "GET\r\n\r\n", "GET", "   \r\n\r\n",
                                  "\r\nGET / HTTP/1.1\r\n\r\n", "\r\n\r\nGET / HTTP/1.1"}) {
    EXPECT_FALSE(parse_request(bytes).has_value()) << bytes;
  }
}

TEST(ParseRequest, HeadersWithTheirValuesTrimmedUpToTheBlankLine) {
  const auto request = parse_request(
      "POST /api/kill HTTP/1.1\r\nHost:  localhost:6060 \r\nORIGIN:\thttp://localhost:6060\r\n"
      "host: second\r\n\r\nHost: in the body");
  ASSERT_TRUE(request.has_value());
  // Lookup ignores case and returns repeated headers in order of arrival, so a caller sees both
  // Host values and can tell that there was more than one. The Host text after the blank line is
  // body and does not appear.
  EXPECT_EQ(header_values(*request, "host"),
            (std::vector<std::string_view>{"localhost:6060", "second"}));
  EXPECT_EQ(header_values(*request, "Origin"),
            (std::vector<std::string_view>{"http://localhost:6060"}));
  // An absent header gives an empty list, not a list holding an empty value.
  EXPECT_TRUE(header_values(*request, "Content-Length").empty());
}

// The expected ports are those stored in the fixture, so replacing the recording means updating
// the body and Origin here.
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
}  // namespace studio::http
