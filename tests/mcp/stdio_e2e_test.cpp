// The built program as a client's child process: a client that stops
// writing, one that stops reading, and input that cannot be read at all.
#include "listener.hpp"
#include "run_program.hpp"
#include "serve_text.hpp"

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

constexpr std::string_view k_initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
constexpr std::string_view k_handshake_reply =
    R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":)"
    R"("2024-11-05","serverInfo":{"name":"velarion-container-studio","version":"1.0.0"}}})";

// `velarion-container mcp` with a pipe on each standard stream, stopped and
// reaped when the test ends.
struct Server {
  Server() {
    std::array<int, 2> in{}, out{}, err{};
    EXPECT_EQ(pipe2(in.data(), O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out.data(), O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err.data(), O_CLOEXEC), 0);
    const std::string program = test_support::program_path();
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      execl(program.c_str(), program.c_str(), "mcp", nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
  }
  ~Server() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    for (int* fd : {&m_in, &m_out, &m_err}) {
      close_fd(*fd);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  static void close_fd(int& fd) {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }

  void send(std::string_view text) const {
    ASSERT_EQ(write(m_in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // One line of standard output, line feed included; whatever came when
  // `timeout_ms` passed first or the stream ended.
  std::string read_line(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (m_pending.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{m_out, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        break;
      }
      char buffer[4096];
      const ssize_t n = read(m_out, buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      m_pending.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t end = m_pending.find('\n');
    std::string line = m_pending.substr(0, end == std::string::npos ? end : end + 1);
    m_pending.erase(0, line.size());
    return line;
  }

  // The exit status once the program has ended within `timeout_ms`, else -1.
  int wait(int timeout_ms) {
    int status = 0;
    if (!test_support::wait_for_exit(m_pid, timeout_ms, &status)) {
      return -1;
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string rest_of_stderr() const {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(m_err, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  int m_err = -1;
  std::string m_pending;
};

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
