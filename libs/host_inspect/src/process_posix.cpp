#include "host_inspect/process.hpp"
#include "unique_fd.hpp"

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

// The read and write ends of a new pipe, both close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    return fail_call("pipe2", errno);
  }
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// The file actions of a child: standard input from /dev/null, standard output
// and error into the pipes, nothing else open. Each step is checked, so that
// a child never starts with the caller's own standard input.
class SpawnActions {
 public:
  SpawnActions() = default;
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    if (m_ready) {
      posix_spawn_file_actions_destroy(&m_actions);
    }
  }

  Result<void> prepare(int out_fd, int err_fd) {
    if (const int error = posix_spawn_file_actions_init(&m_actions); error != 0) {
      return fail_call("posix_spawn_file_actions_init", error);
    }
    m_ready = true;
    if (const int error =
            posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        error != 0) {
      return fail_call("posix_spawn_file_actions_addopen(/dev/null)", error);
    }
    if (const int error = posix_spawn_file_actions_adddup2(&m_actions, out_fd, STDOUT_FILENO);
        error != 0) {
      return fail_call("posix_spawn_file_actions_adddup2(stdout)", error);
    }
    if (const int error = posix_spawn_file_actions_adddup2(&m_actions, err_fd, STDERR_FILENO);
        error != 0) {
      return fail_call("posix_spawn_file_actions_adddup2(stderr)", error);
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Whatever the caller opened without O_CLOEXEC stays out of the child too.
    if (const int error = posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1);
        error != 0) {
      return fail_call("posix_spawn_file_actions_addclosefrom_np", error);
    }
#endif
    return {};
  }

  const posix_spawn_file_actions_t* get() const { return &m_actions; }

 private:
  posix_spawn_file_actions_t m_actions{};
  bool m_ready = false;
};

// Reads both pipes until both have closed, whichever the child fills first, so
// that a child writing a lot to one never blocks on the other.
Result<void> drain(UniqueFd& out_fd, UniqueFd& err_fd, CapturedOutput& captured) {
  std::array<char, 65536> buffer{};
  while (out_fd || err_fd) {
    std::array<pollfd, 2> fds{pollfd{out_fd.get(), POLLIN, 0}, pollfd{err_fd.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail_call("poll", errno);
    }
    for (int i = 0; i < 2; ++i) {
      UniqueFd& fd = i == 0 ? out_fd : err_fd;
      std::string& sink = i == 0 ? captured.out : captured.err;
      if (!fd || fds[i].revents == 0) {
        continue;
      }
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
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
  TRY_ASSIGN(Pipe out_pipe, make_pipe());
  TRY_ASSIGN(Pipe err_pipe, make_pipe());
  SpawnActions actions;
  TRY(actions.prepare(out_pipe.write.get(), err_pipe.write.get()));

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
      ::posix_spawnp(&pid, name.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (spawn_error != 0) {
    // A tool that cannot be started is reported in the system's own words.
    return fail(system_message(spawn_error));
  }
  // Only the child may hold the write ends, or the reads below never see the end.
  out_pipe.write.reset();
  err_pipe.write.reset();

  CapturedOutput captured;
  const Result<void> drained = drain(out_pipe.read, err_pipe.read, captured);
  out_pipe.read.reset();
  err_pipe.read.reset();
  TRY_ASSIGN(captured.exit_code, wait_for(pid));
  if (!drained) {
    return tl::unexpected(drained.error());
  }
  return captured;
}

}  // namespace host_inspect
