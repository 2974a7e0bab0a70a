// `ports` whose standard output nobody reads: a pipe whose reader has gone,
// or no standard output at all. The program ends at once, the way the
// console tools it stands beside end: by SIGPIPE where that signal is left
// at its default (as shells leave it), else with status 1 and the reason on
// standard error.
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace {

enum class Stdout { reader_gone, closed };

struct Ended {
  int status = -1;  // 128 + the signal when one ended it
  std::string err;
};

// Runs `velarion-container args` with standard output as `kind` says and
// SIGPIPE at its default or ignored, and reads its standard error.
Ended run_without_reader(const std::vector<std::string>& args, Stdout kind, bool ignore_sigpipe) {
  std::array<int, 2> out{}, err{};
  EXPECT_EQ(pipe2(out.data(), O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err.data(), O_CLOEXEC), 0);
  // Closed before the program starts, so its first write finds no reader.
  close(out[0]);
  const std::string program = test_support::program_path();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL);
    if (kind == Stdout::closed) {
      close(STDOUT_FILENO);
    } else {
      dup2(out[1], STDOUT_FILENO);
    }
    dup2(err[1], STDERR_FILENO);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Ended ended;
  char buffer[4096];
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) {
    ended.err.append(buffer, static_cast<std::size_t>(n));
  }
  close(err[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ended;
}

TEST(ClosedStdout, PortsEndsAtOnceAndSaysWhyUnlessSigpipeEndedIt) {
  struct Case {
    Stdout kind;
    bool ignore_sigpipe;
    int status;
    std::string err;
  };
  const std::vector<Case> cases{
      {Stdout::reader_gone, false, 128 + SIGPIPE, ""},
      {Stdout::reader_gone, true, 1,
       "Error: cannot write to standard output: " + std::string(strerror(EPIPE)) + "\n"},
      {Stdout::closed, false, 1,
       "Error: cannot write to standard output: " + std::string(strerror(EBADF)) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "closed: " << (c.kind == Stdout::closed)
                                      << ", SIGPIPE ignored: " << c.ignore_sigpipe);
    const Ended ended = run_without_reader({"ports"}, c.kind, c.ignore_sigpipe);
    EXPECT_EQ(ended.status, c.status);
    EXPECT_EQ(ended.err, c.err);
  }
}

}  // namespace
