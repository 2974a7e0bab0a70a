// `velarion-container mcp` as a client's child process, with a pipe on each
// standard stream.
#pragma once

#include "listener.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <vector>

extern "C" char** environ;

namespace mcp_test {

// `velarion-container mcp` with a pipe on each standard stream, stopped and
// reaped when the test ends.
struct Server {
  // Runs the program with `args`, and `env` ("NAME=value") set on top of
  // this process's environment.
  explicit Server(std::vector<std::string> args = {"mcp"}, std::vector<std::string> env = {}) {
    std::array<int, 2> in{}, out{}, err{};
    EXPECT_EQ(pipe2(in.data(), O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out.data(), O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err.data(), O_CLOEXEC), 0);
    const std::string program = test_support::program_path();
    // Everything exec needs is built before the fork.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> variables = env;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string_view name(*variable, std::strcspn(*variable, "="));
      if (std::none_of(env.begin(), env.end(), [&](const std::string& set) {
            return set.compare(0, name.size() + 1, std::string(name) + "=") == 0;
          })) {
        variables.emplace_back(*variable);
      }
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) {
      envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      execve(program.c_str(), argv.data(), envp.data());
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

}  // namespace mcp_test
