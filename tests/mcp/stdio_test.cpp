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

TEST(ClientStreams, StdinThatCannotBeReadIsAReadError) {
  // Reading a directory fails with EISDIR.
  const auto run = test_support::run_program(
      "/bin/sh", {"-c", "exec \"$0\" mcp </", test_support::program_path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: Stdin read error: " + std::string(strerror(EISDIR)) + "\n");
}

}  // namespace
