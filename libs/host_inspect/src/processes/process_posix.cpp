// run_captured on Linux. Each call forks a small keeper process that leads a
// process group of its own and starts the tool in it:
//
//   this process ── keeper (group leader, no exec) ── tool ── whatever the tool starts
//
// At the time limit, or on cancellation, the whole group is killed. When this
// process dies, however it dies, the kernel tells the keeper (its parent-death
// signal) and the keeper kills its group, so no tool, nor anything the tool
// started in its group, outlives the program. The keeper hands on the tool's
// exit status as its own.
//
// The parent-death signal comes when the thread that forked the keeper ends,
// not only the process; that thread is the one waiting here until the keeper
// is reaped, so it cannot end first, whichever thread (the main thread, a HUD
// worker, a pool thread) makes the call. A tool that ends by itself leaves
// its group alone: what it started for the user (a browser) lives on.
#include "host_inspect/unique_fd.hpp"
#include "processes/child_control.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The file that `program` names: itself when it holds a slash, else the first
// executable file of that name in the entries of PATH (the system's default
// path when PATH is unset), as execvp would choose. Fails with an errno.
tl::expected<std::string, int> find_program(std::string_view program) {
  if (program.empty()) {
    return tl::unexpected(ENOENT);
  }
  if (program.find('/') != std::string_view::npos) {
    return std::string(program);
  }
  const char* path = std::getenv("PATH");
  const std::string_view entries = path != nullptr ? path : "/bin:/usr/bin";
  int error = ENOENT;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(entries.find(':', start), entries.size());
    std::string dir(entries.substr(start, end - start));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(program);
    if (is_executable_file(candidate)) {
      return candidate;
    }
    if (::access(candidate.c_str(), F_OK) == 0) {
      error = EACCES;
    }
    if (end == entries.size()) {
      break;
    }
    start = end + 1;
  }
  return tl::unexpected(error);
}

// Everything the keeper and the tool need, made before the fork: after it,
// in a process that had other threads, only async-signal-safe calls are made.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int null_fd;
  int out_fd;
  int err_fd;
  int report_fd;  // the tool writes its exec errno here; close-on-exec
  pid_t parent;
};

void write_errno(int fd, int error) {
  const ssize_t ignored = ::write(fd, &error, sizeof error);
  (void)ignored;
}

// Marks every descriptor from 3 on close-on-exec.
void close_on_exec_from_3() {
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0) {
    return;
  }
  rlimit limit{};
  int highest = 4096;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  }
  for (int fd = 3; fd < highest; ++fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

void set_default_action(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(signal_number, &action, nullptr);
}

[[noreturn]] void become_tool(const ChildPlan& plan) {
  // What the keeper or the program set up stays out of the tool.
  set_default_action(SIGHUP);
  set_default_action(SIGPIPE);
  // Above 2 first, so that no end lands on another before it is placed.
  const int in = ::fcntl(plan.null_fd, F_DUPFD_CLOEXEC, 3);
  const int out = ::fcntl(plan.out_fd, F_DUPFD_CLOEXEC, 3);
  const int err = ::fcntl(plan.err_fd, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 ||
      ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
    write_errno(plan.report_fd, errno);
    ::_exit(127);
  }
  close_on_exec_from_3();
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  write_errno(plan.report_fd, errno);
  ::_exit(127);
}

void kill_own_group(int) { ::kill(0, SIGKILL); }

[[noreturn]] void become_keeper(const ChildPlan& plan) {
  ::setpgid(0, 0);
  struct sigaction on_death {};
  on_death.sa_handler = kill_own_group;
  ::sigaction(SIGHUP, &on_death, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGHUP);
  if (::getppid() != plan.parent) {
    kill_own_group(0);  // the program died before the signal was asked for
  }
  // The keeper has one thread and only waits: the tool may borrow its memory until it execs.
  const pid_t tool = ::vfork();
  if (tool == 0) {
    become_tool(plan);
  }
  if (tool < 0) {
    write_errno(plan.report_fd, errno);
    ::_exit(127);
  }
  // The keeper holds nothing of the program's: no pipe end, no socket.
  if (::syscall(SYS_close_range, 0U, ~0U, 0U) != 0) {
    for (const int fd : {plan.null_fd, plan.out_fd, plan.err_fd, plan.report_fd}) {
      ::close(fd);
    }
  }
  sigset_t only_death;
  ::sigfillset(&only_death);
  ::sigdelset(&only_death, SIGHUP);
  ::sigprocmask(SIG_SETMASK, &only_death, nullptr);
  int status = 0;
  while (::waitpid(tool, &status, 0) < 0) {
    if (errno != EINTR) {
      ::_exit(127);
    }
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// Blocks every signal of the calling thread until it goes away, so that no
// handler of the program runs in a forked child.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &m_saved);
  }
  ~BlockedSignals() { ::pthread_sigmask(SIG_SETMASK, &m_saved, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t m_saved{};
};

Result<std::uint32_t> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail_call("waitpid", errno);
    }
  }
  return static_cast<std::uint32_t>(WIFEXITED(status) ? WEXITSTATUS(status)
                                                      : 128 + WTERMSIG(status));
}

// Whether the keeper `pid` has ended, without reaping it.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Reads both output pipes and the exec report until all three have closed and
// the keeper has ended, or until the watch says the child must go.
struct Drained {
  WaitEnd stopped = WaitEnd::none;
  int exec_error = 0;
};

Result<Drained> drain(pid_t keeper, UniqueFd& out_fd, UniqueFd& err_fd, UniqueFd& report_fd,
                      const ChildWatch& watch, CapturedOutput& captured) {
  // Readable once the keeper has ended, where the kernel offers it.
  const UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0U)));
  std::array<char, 65536> buffer{};
  Drained drained;
  std::string report;
  for (;;) {
    if (const WaitEnd why = watch.check(); why != WaitEnd::none) {
      drained.stopped = why;
      return drained;
    }
    const bool pipes_open = out_fd || err_fd || report_fd;
    if (!pipes_open && (ended ? false : has_ended(keeper))) {
      break;
    }
    std::array<pollfd, 4> fds{pollfd{out_fd.get(), POLLIN, 0}, pollfd{err_fd.get(), POLLIN, 0},
                              pollfd{report_fd.get(), POLLIN, 0},
                              pollfd{pipes_open ? -1 : ended.get(), POLLIN, 0}};
    int wait_ms = static_cast<int>(watch.next_wait().count());
    if (!pipes_open && !ended) {
      wait_ms = std::min(wait_ms, 5);  // no descriptor tells when the keeper ends
    }
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail_call("poll", errno);
    }
    if (fds[3].revents != 0) {
      break;
    }
    for (std::size_t i = 0; i < 3; ++i) {
      UniqueFd& fd = i == 0 ? out_fd : i == 1 ? err_fd : report_fd;
      std::string& sink = i == 0 ? captured.out : i == 1 ? captured.err : report;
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
  if (report.size() >= sizeof(int)) {
    std::memcpy(&drained.exec_error, report.data(), sizeof(int));
  }
  return drained;
}

}  // namespace

ChildRun run_child(std::string_view program, std::span<const std::string> args,
                   std::chrono::milliseconds time_limit) {
  const ChildWatch watch(time_limit);
  if (watch.check() == WaitEnd::cancelled) {
    return ChildRun{fail(cancelled_message(program)), true};
  }
  const auto path = find_program(program);
  if (!path) {
    return fail(start_failure_message(program, system_message(path.error())));
  }
  TRY_ASSIGN(Pipe out_pipe, make_pipe());
  TRY_ASSIGN(Pipe err_pipe, make_pipe());
  TRY_ASSIGN(Pipe report_pipe, make_pipe());
  const UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_input) {
    return fail_call("open(/dev/null)", errno);
  }

  const std::string name(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  const ChildPlan plan{path->c_str(),
                       argv.data(),
                       environ,
                       null_input.get(),
                       out_pipe.write.get(),
                       err_pipe.write.get(),
                       report_pipe.write.get(),
                       ::getpid()};

  pid_t keeper = 0;
  {
    const BlockedSignals blocked;
    keeper = ::fork();
    if (keeper == 0) {
      become_keeper(plan);
    }
  }
  if (keeper < 0) {
    return fail_call("fork", errno);
  }
  // Both sides set the group, so that it exists before anything signals it.
  ::setpgid(keeper, keeper);
  // Only the child may hold the write ends, or the reads below never see the end.
  out_pipe.write.reset();
  err_pipe.write.reset();
  report_pipe.write.reset();

  CapturedOutput captured;
  Result<Drained> drained = Drained{};
  try {
    drained = drain(keeper, out_pipe.read, err_pipe.read, report_pipe.read, watch, captured);
  } catch (...) {
    // Memory ran out holding the output: the child goes, and so does its text.
    std::string().swap(captured.out);
    std::string().swap(captured.err);
    drained = fail(too_large_message(program));
  }
  if (!drained || drained->stopped != WaitEnd::none) {
    ::kill(-keeper, SIGKILL);
  }
  out_pipe.read.reset();
  err_pipe.read.reset();
  TRY_ASSIGN(captured.exit_code, reap(keeper));
  if (!drained) {
    return tl::unexpected(drained.error());
  }
  if (drained->stopped != WaitEnd::none) {
    return ChildRun{fail(watch.message(program, drained->stopped)), true};
  }
  if (drained->exec_error != 0) {
    return fail(start_failure_message(program, system_message(drained->exec_error)));
  }
  return captured;
}

}  // namespace host_inspect
