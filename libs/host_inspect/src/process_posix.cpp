#include "host_inspect/process.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <vector>

extern char** environ;

namespace host_inspect {

namespace {

// Closes what it holds when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) {
      ::close(fd);
    }
    fd = -1;
  }
};

Result<std::array<int, 2>> make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    return fail_call("pipe2", errno);
  }
  return ends;
}

// Reads both pipes until both have closed, whichever the child fills first, so
// that a child writing a lot to one never blocks on the other.
Result<void> drain(Fd& out_fd, Fd& err_fd, CapturedOutput& captured) {
  std::array<char, 65536> buffer{};
  while (out_fd.fd >= 0 || err_fd.fd >= 0) {
    std::array<pollfd, 2> fds{pollfd{out_fd.fd, POLLIN, 0}, pollfd{err_fd.fd, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail_call("poll", errno);
    }
    for (int i = 0; i < 2; ++i) {
      Fd& fd = i == 0 ? out_fd : err_fd;
      std::string& sink = i == 0 ? captured.out : captured.err;
      if (fd.fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t n = ::read(fd.fd, buffer.data(), buffer.size());
      if (n > 0) {
        sink.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd.reset();
      }
    }
  }
  return {};
}

Result<std::uint32_t> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail_call("waitpid", errno);
    }
  }
  if (WIFEXITED(status)) {
    return static_cast<std::uint32_t>(WEXITSTATUS(status));
  }
  return static_cast<std::uint32_t>(128 + WTERMSIG(status));
}

}  // namespace

Result<CapturedOutput> run_captured(std::string_view program, std::span<const std::string> args) {
  TRY_ASSIGN(const auto out_pipe, make_pipe());
  Fd out_read(out_pipe[0]);
  Fd out_write(out_pipe[1]);
  TRY_ASSIGN(const auto err_pipe, make_pipe());
  Fd err_read(err_pipe[0]);
  Fd err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Whatever the caller opened without O_CLOEXEC stays out of the child too.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif

  const std::string name(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_error =
      ::posix_spawnp(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) {
    // A tool that cannot be started is reported in the system's own words.
    return fail(system_message(spawn_error));
  }
  // Only the child may hold the write ends, or the reads below never see the end.
  out_write.reset();
  err_write.reset();

  CapturedOutput captured;
  const Result<void> drained = drain(out_read, err_read, captured);
  out_read.reset();
  err_read.reset();
  TRY_ASSIGN(captured.exit_code, wait_for(pid));
  if (!drained) {
    return tl::unexpected(drained.error());
  }
  return captured;
}

}  // namespace host_inspect
