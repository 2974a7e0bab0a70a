// The built program as a client's child process: a client that stops
// writing, one that stops reading, and input that cannot be read at all.
#include "mcp_child.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>

namespace {

using mcp_test::Server;

constexpr std::string_view k_initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
constexpr std::string_view k_handshake_reply =
    R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":)"
    R"("2024-11-05","serverInfo":{"name":"velarion-container-studio","version":"1.0.0"}}})";

TEST(ClientStreams, ClosingStdinMidSessionEndsTheServerAtOnceWithSuccess) {
  Server server;
  server.send(std::string(k_initialize) + "\n");
  EXPECT_EQ(server.read_line(10'000), std::string(k_handshake_reply) + "\n");
  const auto closed = std::chrono::steady_clock::now();
  Server::close_fd(server.m_in);
  EXPECT_EQ(server.wait(5'000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(1));
  EXPECT_EQ(server.read_line(1'000), "");
  EXPECT_EQ(server.rest_of_stderr(), "");
}

// Standard input stays open: the failed write alone must end the server.
TEST(ClientStreams, ClosingStdoutEndsTheServerWithTheWriteError) {
  Server server;
  Server::close_fd(server.m_out);
  server.send(std::string(k_initialize) + "\n");
  EXPECT_EQ(server.wait(10'000), 1);
  EXPECT_EQ(server.rest_of_stderr(),
            "Error: Stdout write error: " + std::string(strerror(EPIPE)) + "\n");
}

// One bad byte makes one bad line: the pings before and after it are
// answered under every version (a per-request version, which has no ping,
// lists its tools), the bad line itself only under the newer versions.
TEST(ClientStreams, AnInvalidByteSpoilsOnlyItsLine) {
  const std::string meta =
      R"("params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
      R"("io.modelcontextprotocol/clientCapabilities":{}}})";
  for (const std::string version :
       {"", "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}) {
    SCOPED_TRACE(version.empty() ? "no handshake" : version);
    const bool per_request = version == "2026-07-28";
    const bool legacy = version.empty() || version == "2024-11-05";
    Server server;
    if (!version.empty() && !per_request) {
      server.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
                  version + "\"}}\n");
      EXPECT_NE(server.read_line(10'000).find(version), std::string::npos);
    }
    const auto request = [&](int id) {
      return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             (per_request ? R"(,"method":"tools/list",)" + meta : R"(,"method":"ping")") + "}\n";
    };
    server.send(request(1) + "\xff\n" + request(2));
    EXPECT_NE(server.read_line(10'000).find(R"("id":1,)"), std::string::npos);
    if (!legacy) {
      EXPECT_EQ(
          server.read_line(10'000),
          R"({"error":{"code":-32700,"message":"Parse error: the line is not valid UTF-8"},)" +
              std::string(version >= "2025-11-25" ? "" : R"("id":null,)") +
              R"("jsonrpc":"2.0"})"
              "\n");
    }
    EXPECT_NE(server.read_line(10'000).find(R"("id":2,)"), std::string::npos);
    Server::close_fd(server.m_in);
    EXPECT_EQ(server.wait(10'000), 0);
    EXPECT_EQ(server.read_line(1'000), "");
    EXPECT_EQ(server.rest_of_stderr(), "");
  }
}

// A client that sends thousands of requests, reads none of the replies and
// closes the server's input: under the newer versions the server ends at
// once, dropping the replies that its output could not take.
TEST(ClientStreams, UnreadRepliesDoNotKeepTheServerAfterItsInputEnds) {
  for (const std::string version : {"2025-06-18", "2025-11-25"}) {
    SCOPED_TRACE(version);
    Server server;
    server.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
                version + "\"}}\n");
    EXPECT_NE(server.read_line(10'000).find(version), std::string::npos);
    std::string requests;
    for (int id = 1; id <= 3000; ++id) {
      requests +=
          R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})" + "\n";
    }
    server.send(requests);
    const auto closed = std::chrono::steady_clock::now();
    Server::close_fd(server.m_in);
    EXPECT_EQ(server.wait(10'000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(2));
    EXPECT_EQ(server.rest_of_stderr(), "");
  }
}

TEST(ClientStreams, StdinThatCannotBeReadIsAReadError) {
  // Reading a directory fails with EISDIR.
  const auto run = test_support::run_program(
      "/bin/sh", {"-c", "exec \"$0\" mcp </", test_support::program_path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: Stdin read error: " + std::string(strerror(EISDIR)) + "\n");
}

}  // namespace
