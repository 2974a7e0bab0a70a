// run_captured on Linux. Each call forks a small keeper process that starts
// the tool as the leader of a process group of its own:
//
//   this process ── keeper (no exec) ── tool (group leader) ── whatever the tool starts
//
// The keeper passes the tool's exit status on as its own, and it is the one
// that ends what the tool started:
//
// - when the tool ends by itself, the rest of its group is ended at once
//   (not for a launcher such as the browser's, whose browser lives on);
// - at the time limit, on cancellation, and when this process dies, however
//   it dies (the kernel tells the keeper by its parent-death signal), the
//   keeper ends the tool's group and every other process below it.
//
// The keeper is a child subreaper, so whatever the tool starts, also in a
// session of its own (setsid), becomes the keeper's child once its parent
// has gone, and stays in view. It lives until this process lets it go
// (SIGUSR1, once the output has closed) or tells it to end everything
// (SIGHUP, also its parent-death signal).
//
// Every keeper is forked by one thread whose descriptor table is its own
// (unshare(CLONE_FILES)) and holds nothing but the child's four ends at the
// fork: a fork copies the table, so a keeper forked from a thread that shares
// the program's table would hold the program's listening sockets until it
// closed them, and a scan in that window could name the keeper as a port's
// owner (with PIDs wrapped around, the lowest PID among a socket's holders
// may be the keeper's) and a kill could aim at it. Closing them first thing
// would only shorten that window; ignoring the program's own children in
// the scan would hide the real owners among them (a tool that listens).
//
// The parent-death signal comes when the thread that forked the keeper ends,
// not only the process; the forker thread ends only while no keeper of its
// own lives.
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
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <system_error>
#include <thread>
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
  int report_fd;  // the tool writes its exec errno here; closed by the keeper once the tool ended
  pid_t parent;
  Leftovers leftovers;
  int pause_ms;  // test builds: how long a new keeper waits before anything else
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

// Closes a descriptor of a table that only this thread or process uses,
// past the sanitizers' bookkeeping of the program's shared table.
void close_private(int fd) { ::syscall(SYS_close, fd); }

void set_default_action(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(signal_number, &action, nullptr);
}

[[noreturn]] void become_tool(const ChildPlan& plan) {
  ::setpgid(0, 0);
  // A tool whose keeper was killed goes with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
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

// The keeper's state: the tool, whether it has been reaped, and its status.
struct Kept {
  pid_t tool = -1;
  bool end_leftovers = true;
  bool reaped = false;
  int status = 128 + SIGKILL;
  int report_fd = -1;
};

int exit_status(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Reaps every child that has ended. The tool is first seen without being
// reaped, so that its PID, which is its group's ID, still names its group
// while what is left of the group is ended.
void reap_ended(Kept& kept) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
      return;
    }
    const pid_t pid = info.si_pid;
    if (pid == kept.tool && kept.end_leftovers) {
      ::kill(-pid, SIGKILL);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && pid == kept.tool) {
      kept.reaped = true;
      kept.status = exit_status(status);
      // The program learns that the tool has ended when this end closes.
      close_private(kept.report_fd);
      kept.report_fd = -1;
    }
  }
}

// Parses a decimal number at `text`, moving past it.
long parse_decimal(const char*& text, const char* end) {
  long value = 0;
  while (text < end && *text >= '0' && *text <= '9') {
    value = value * 10 + (*text - '0');
    ++text;
  }
  return value;
}

// Writes `value` in decimal after `out`; gives the end.
char* append_decimal(char* out, long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (count > 0) {
    *out++ = digits[--count];
  }
  return out;
}

// The parent and the group of process `pid`, from /proc/PID/stat.
bool read_parent_and_group(long pid, long& parent, long& group) {
  char path[48] = "/proc/";
  char* end = append_decimal(path + 6, pid);
  const char tail[] = "/stat";
  for (const char c : tail) {
    *end++ = c;
  }
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) {
    return false;
  }
  char text[512];
  const long n = ::syscall(SYS_read, fd, text, sizeof text);
  close_private(fd);
  if (n <= 0) {
    return false;
  }
  // "pid (comm) S ppid pgrp ...": the name may hold anything, so the last ')' ends it.
  const char* close = nullptr;
  for (const char* at = text; at < text + n; ++at) {
    if (*at == ')') {
      close = at;
    }
  }
  if (close == nullptr || close + 4 >= text + n) {
    return false;
  }
  const char* at = close + 4;  // past ") S "
  const char* stop = text + n;
  parent = parse_decimal(at, stop);
  ++at;
  group = parse_decimal(at, stop);
  return true;
}

// Sends SIGKILL to every child of the keeper, and to the group of each that
// leads one (a descendant that started a session of its own, taken in as an
// orphan). Gives whether it found any.
bool kill_children() {
  const int proc = static_cast<int>(
      ::syscall(SYS_openat, AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc < 0) {
    return false;
  }
  const pid_t self = ::getpid();
  bool found = false;
  alignas(8) char buffer[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, proc, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    for (long offset = 0; offset < n;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short length = 0;
      std::memcpy(&length, buffer + offset + 16, sizeof length);
      const char* name = buffer + offset + 19;
      offset += length;
      const char* at = name;
      const long pid = parse_decimal(at, name + 256);
      long parent = 0;
      long group = 0;
      if (at == name || *at != '\0' || !read_parent_and_group(pid, parent, group) ||
          parent != self) {
        continue;
      }
      found = true;
      // The child is ours and not reaped, so its PID names nobody else.
      if (group == pid) {
        ::kill(static_cast<pid_t>(-pid), SIGKILL);
      }
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  close_private(proc);
  return found;
}

// Ends the tool's group and every process below the keeper, and reaps them.
void end_everything(Kept& kept) {
  if (!kept.reaped) {
    ::kill(-kept.tool, SIGKILL);
  }
  for (;;) {
    kill_children();
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // ECHILD: nothing is left below the keeper
    }
    if (pid == kept.tool) {
      kept.reaped = true;
      kept.status = exit_status(status);
    }
  }
}

// Closes every descriptor of the calling process's (or thread's own) table
// but `kept`, past the sanitizers' bookkeeping.
void keep_only(std::array<int, 4> kept) {
  std::sort(kept.begin(), kept.end());
  unsigned int from = 0;
  for (const int fd : kept) {
    if (fd < 0) {
      continue;
    }
    if (static_cast<unsigned int>(fd) > from) {
      ::syscall(SYS_close_range, from, static_cast<unsigned int>(fd) - 1, 0U);
    }
    from = static_cast<unsigned int>(fd) + 1;
  }
  if (::syscall(SYS_close_range, from, ~0U, 0U) != 0) {
    rlimit limit{};
    int highest = 4096;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    }
    for (int fd = 0; fd < highest; ++fd) {
      if (std::find(kept.begin(), kept.end(), fd) == kept.end()) {
        close_private(fd);
      }
    }
  }
}

[[noreturn]] void become_keeper(const ChildPlan& plan) {
  // Every signal stays blocked (the forking thread blocked them all): the
  // keeper takes the ones it acts on with sigwaitinfo.
  ::prctl(PR_SET_PDEATHSIG, SIGHUP);
  if (::getppid() != plan.parent) {
    ::_exit(128 + SIGKILL);  // the program died before the signal was asked for
  }
  const bool end_leftovers = plan.leftovers == Leftovers::ended;
  if (end_leftovers) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  if (plan.pause_ms > 0) {
    const timespec pause{plan.pause_ms / 1000, (plan.pause_ms % 1000) * 1000000L};
    ::nanosleep(&pause, nullptr);
  }
  // Forked by the forker thread, the keeper holds these four already; forked
  // by the caller (where the forker could not be made), everything else goes.
  keep_only({plan.null_fd, plan.out_fd, plan.err_fd, plan.report_fd});
  // The keeper has one thread and only waits: the tool may borrow its memory until it execs.
  const pid_t tool = ::vfork();
  if (tool == 0) {
    become_tool(plan);
  }
  if (tool < 0) {
    write_errno(plan.report_fd, errno);
    ::_exit(127);
  }
  // The keeper holds no end of the tool's input or output.
  close_private(plan.null_fd);
  close_private(plan.out_fd);
  close_private(plan.err_fd);
  Kept kept;
  kept.tool = tool;
  kept.end_leftovers = end_leftovers;
  kept.report_fd = plan.report_fd;

  sigset_t wanted;
  ::sigemptyset(&wanted);
  for (const int signal_number : {SIGCHLD, SIGHUP, SIGTERM, SIGUSR1}) {
    ::sigaddset(&wanted, signal_number);
  }
  for (;;) {
    const int got = ::sigwaitinfo(&wanted, nullptr);
    if (got == SIGCHLD) {
      reap_ended(kept);
    } else if (got == SIGUSR1 && kept.reaped) {
      // Let go: what is left runs in sessions of its own and holds no
      // output of the tool's (podman's conmon, for one) and lives on.
      ::_exit(kept.status);
    } else if (got == SIGHUP || got == SIGTERM) {
      end_everything(kept);
      ::_exit(kept.status);
    }
  }
}

// Blocks every signal of the calling thread until it goes away, so that no
// handler of the program runs in a forked child and the keeper starts with
// every signal blocked.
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

// Waits up to `limit` for the keeper to end; gives its exit status, or
// nothing when it has not ended by then.
std::optional<std::uint32_t> wait_for_keeper(pid_t keeper, int ended_fd,
                                             std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(keeper, &status, WNOHANG);
    if (reaped == keeper) {
      return static_cast<std::uint32_t>(exit_status(status));
    }
    if (reaped < 0 && errno != EINTR) {
      return 128 + SIGKILL;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::nullopt;
    }
    // Readable once the keeper has ended, where the kernel offers it.
    pollfd ended{ended_fd, POLLIN, 0};
    const int wait_ms =
        static_cast<int>(std::min<long long>(left.count(), ended_fd >= 0 ? 1000 : 5));
    ::poll(&ended, ended_fd >= 0 ? 1 : 0, wait_ms);
  }
}

// Reads both output pipes and the report until they have closed (the report
// closes once the tool has ended; a launcher's run ends there), or until the
// watch says the child must go. The ends are left open: the caller owns them.
struct Drained {
  WaitEnd stopped = WaitEnd::none;
  int exec_error = 0;
};

Result<Drained> drain(int out_fd, int err_fd, int report_fd, bool outputs_matter,
                      const ChildWatch& watch, CapturedOutput& captured,
                      const OutputSink* streamed) {
  std::array<char, 65536> buffer{};
  std::array<int, 3> fds{out_fd, err_fd, report_fd};
  Drained drained;
  std::string report;
  for (;;) {
    if (const WaitEnd why = watch.check(); why != WaitEnd::none) {
      drained.stopped = why;
      return drained;
    }
    if (fds[2] < 0 && (!outputs_matter || (fds[0] < 0 && fds[1] < 0))) {
      break;
    }
    std::array<pollfd, 3> polled{pollfd{fds[0], POLLIN, 0}, pollfd{fds[1], POLLIN, 0},
                                 pollfd{fds[2], POLLIN, 0}};
    const int ready =
        ::poll(polled.data(), polled.size(), static_cast<int>(watch.next_wait().count()));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail_call("poll", errno);
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      std::string& sink = i == 0 ? captured.out : i == 1 ? captured.err : report;
      if (fds[i] < 0 || polled[i].revents == 0) {
        continue;
      }
      const ssize_t n = ::read(fds[i], buffer.data(), buffer.size());
      if (n > 0 && streamed != nullptr && i < 2) {
        (*streamed)(static_cast<int>(i) + 1,
                    std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      } else if (n > 0) {
        sink.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i] = -1;
      }
    }
  }
  if (report.size() >= sizeof(int)) {
    std::memcpy(&drained.exec_error, report.data(), sizeof(int));
  }
  return drained;
}

int keeper_pause_ms() {
#ifdef HOST_INSPECT_TEST_SEAMS
  if (const char* value = std::getenv("VELARION_TEST_KEEPER_PAUSE_MS")) {
    return std::atoi(value);
  }
#endif
  return 0;
}

// How long the program waits for a keeper told to end everything before it
// kills the keeper itself.
constexpr std::chrono::seconds k_keeper_end_limit{5};

// The one thread that forks every keeper, started when one is needed. Its
// descriptor table is its own (unshare(CLONE_FILES)) and holds nothing
// between forks; for each fork it takes copies of the child's four ends
// from the program's table (pidfd_getfd on this process), forks, and closes
// them again, so that a keeper never holds anything else of the program's.
// It ends after a while idle, and only when no caller is between asking for
// a keeper and reaping it, so a keeper's parent-death signal comes only when
// the process ends. Its signals stay blocked, so that a keeper starts with
// every signal blocked and no handler of the program runs in it.
struct ForkRequest {
  const ChildPlan* plan = nullptr;
  pid_t keeper = -1;
  int error = 0;
  bool done = false;
};

struct Forker {
  std::mutex mutex;
  std::condition_variable changed;
  ForkRequest* request = nullptr;
  bool running = false;  // its thread is there, or on its way
  bool started = false;  // the thread has said whether it is usable
  bool usable = false;
  int users = 0;               // callers between asking for a keeper and reaping it
  pid_t process = ::getpid();  // a fork of this process has no forker thread
};

// How long the forker thread waits for a fork before it ends.
std::chrono::milliseconds forker_idle_life() {
#ifdef HOST_INSPECT_TEST_SEAMS
  if (const char* value = std::getenv("VELARION_TEST_FORKER_IDLE_MS")) {
    return std::chrono::milliseconds(std::atoi(value));
  }
#endif
  return std::chrono::seconds(10);
}

void fork_keeper(ForkRequest& request) {
  const ChildPlan& asked = *request.plan;
  const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0U));
  std::array<int, 4> ends{-1, -1, -1, -1};
  const std::array<int, 4> theirs{asked.null_fd, asked.out_fd, asked.err_fd, asked.report_fd};
  request.error = self < 0 ? errno : 0;
  for (std::size_t i = 0; i < ends.size() && request.error == 0; ++i) {
    ends[i] = static_cast<int>(::syscall(SYS_pidfd_getfd, self, theirs[i], 0U));
    if (ends[i] < 0) {
      request.error = errno;
    }
  }
  if (self >= 0) {
    close_private(self);
  }
  if (request.error == 0) {
    ChildPlan plan = asked;
    plan.null_fd = ends[0];
    plan.out_fd = ends[1];
    plan.err_fd = ends[2];
    plan.report_fd = ends[3];
    request.keeper = ::fork();
    if (request.keeper == 0) {
      become_keeper(plan);
    }
    if (request.keeper < 0) {
      request.error = errno;
    }
  }
  for (const int fd : ends) {
    if (fd >= 0) {
      close_private(fd);
    }
  }
}

void run_forker(Forker& forker) {
  ::pthread_setname_np(::pthread_self(), "forker");
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  // Usable when it has a table of its own and can take the program's ends.
  bool usable = ::unshare(CLONE_FILES) == 0;
  if (usable) {
    keep_only({-1, -1, -1, -1});
    const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0U));
    const int probe = self < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_getfd, self, 0, 0U));
    usable = self >= 0 && (probe >= 0 || errno == EBADF);
    for (const int fd : {self, probe}) {
      if (fd >= 0) {
        close_private(fd);
      }
    }
  }
  std::unique_lock lock(forker.mutex);
  forker.started = true;
  forker.usable = usable;
  forker.changed.notify_all();
  if (!usable) {
    forker.running = false;
    return;
  }
  for (;;) {
    const bool asked = forker.changed.wait_for(lock, forker_idle_life(), [&] {
      return forker.request != nullptr && !forker.request->done;
    });
    if (!asked) {
      if (forker.users == 0) {
        forker.running = false;
        return;
      }
      continue;
    }
    ForkRequest& request = *forker.request;
    lock.unlock();
    fork_keeper(request);
    lock.lock();
    request.done = true;
    forker.request = nullptr;
    forker.changed.notify_all();
  }
}

// The forker while one caller asks it for a keeper and reaps it: its
// thread, started where none runs, stays until the use ends. No forker
// where it cannot be made.
class ForkerUse {
 public:
  ForkerUse() : m_forker(start_forker()) {}
  ~ForkerUse() {
    if (m_forker != nullptr) {
      const std::lock_guard lock(m_forker->mutex);
      --m_forker->users;
    }
  }
  ForkerUse(const ForkerUse&) = delete;
  ForkerUse& operator=(const ForkerUse&) = delete;

  Forker* forker() const { return m_forker; }

 private:
  static Forker* start_forker() {
    static Forker* const forker = new Forker;  // a thread of it may run until the process ends
    if (forker->process != ::getpid()) {
      return nullptr;
    }
    std::unique_lock lock(forker->mutex);
    if (!forker->running && (!forker->started || forker->usable)) {
      forker->running = true;
      forker->started = false;
      try {
        std::thread(run_forker, std::ref(*forker)).detach();
      } catch (const std::system_error&) {
        forker->running = false;
        return nullptr;
      }
      forker->changed.wait(lock, [&] { return forker->started; });
    }
    if (!forker->usable) {
      return nullptr;
    }
    ++forker->users;
    return forker;
  }

  Forker* m_forker;
};

// Forks the keeper of `plan`: on the forker thread, or here where there is
// none (its keeper then holds the program's descriptors until it has closed
// them). Gives its PID, or the errno of the failed call.
tl::expected<pid_t, int> start_keeper(const ChildPlan& plan, Forker* forker) {
  if (forker != nullptr) {
    ForkRequest request;
    request.plan = &plan;
    std::unique_lock lock(forker->mutex);
    forker->changed.wait(lock, [&] { return forker->request == nullptr; });
    forker->request = &request;
    forker->changed.notify_all();
    forker->changed.wait(lock, [&] { return request.done; });
    if (request.error != 0) {
      return tl::unexpected(request.error);
    }
    return request.keeper;
  }
  const BlockedSignals blocked;
  const pid_t keeper = ::fork();
  if (keeper == 0) {
    become_keeper(plan);
  }
  if (keeper < 0) {
    return tl::unexpected(errno);
  }
  return keeper;
}

}  // namespace

ChildRun run_child(std::string_view program, std::span<const std::string> args,
                   std::chrono::milliseconds time_limit, Leftovers leftovers,
                   const OutputSink* streamed) {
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
  UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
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
  const ChildPlan plan{path->c_str(),           argv.data(),          environ,
                       null_input.get(),        out_pipe.write.get(), err_pipe.write.get(),
                       report_pipe.write.get(), ::getpid(),           leftovers,
                       keeper_pause_ms()};

  // Held until the keeper is reaped: the thread that forked it must not end before.
  const ForkerUse forker;
  const auto keeper = start_keeper(plan, forker.forker());
  if (!keeper) {
    return fail_call("fork", keeper.error());
  }
  // Only the child may hold the write ends, or the reads below never see the end.
  null_input.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();
  report_pipe.write.reset();
  const UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, *keeper, 0U)));

  CapturedOutput captured;
  Result<Drained> drained = Drained{};
  try {
    drained = drain(out_pipe.read.get(), err_pipe.read.get(), report_pipe.read.get(),
                    leftovers == Leftovers::ended, watch, captured, streamed);
  } catch (...) {
    // Memory ran out holding the output: the child goes, and so does its text.
    std::string().swap(captured.out);
    std::string().swap(captured.err);
    drained = fail(too_large_message(program));
  }
  // Let go once the output has closed; else everything below the keeper goes.
  const bool end_all = !drained || drained->stopped != WaitEnd::none;
  ::kill(*keeper, end_all ? SIGHUP : SIGUSR1);
  std::optional<std::uint32_t> status = wait_for_keeper(*keeper, ended.get(), k_keeper_end_limit);
  if (!status) {
    ::kill(*keeper, SIGKILL);
    status = wait_for_keeper(*keeper, ended.get(), std::chrono::hours(1));
  }
  captured.exit_code = status.value_or(128 + SIGKILL);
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
