// The /proc owner walk against processes whose descriptor tables change
// while they are read: a process that scans itself, children that open and
// close descriptors all the time, and a child with thousands of descriptors,
// also where duplicating another process's descriptors is refused.
#include "host_inspect/containers.hpp"
#include "host_inspect/port_scanner.hpp"
#include "listener.hpp"
#include "port_source.hpp"
#include "run_program.hpp"
#include "unique_fd.hpp"
#include "work_pool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <latch>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using host_inspect::ListeningPort;
using host_inspect::UniqueFd;

// A listening socket on 127.0.0.1 at a port the kernel picks, and that port.
struct Listener {
  UniqueFd fd;
  std::uint16_t port = 0;
};

Listener listen_on_loopback() {
  Listener listener;
  listener.fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener.fd ||
      bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.fd.get(), 8) != 0 ||
      getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Listener{};
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

UniqueFd open_null() { return UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// The highest descriptor number open in this process.
int highest_open_fd() {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// The records of `port` in a scan, or in a lookup of that port alone.
std::vector<ListeningPort> records_of(std::uint16_t port, bool lookup_only) {
  auto found = lookup_only ? host_inspect::read_listening_sockets(port)
                           : host_inspect::scan_listening_ports();
  EXPECT_TRUE(found) << found.error().message;
  std::vector<ListeningPort> records;
  if (found) {
    std::copy_if(found->begin(), found->end(), std::back_inserter(records),
                 [port](const ListeningPort& record) { return record.port == port; });
  }
  return records;
}

std::string describe(const std::vector<ListeningPort>& records) {
  std::string text;
  for (const auto& record : records) {
    text += fmt::format("{} pid {} {}\n", record.local_addr, record.pid, record.process_name);
  }
  return text.empty() ? "no record" : text;
}

// A forked child holding a listener among `fds_before` + `fds_after` other
// descriptors (every second one before the listener closed again, so free
// numbers lie below it), and, with `churn`, opening and closing descriptors
// without pause. Killed and reaped when it goes out of scope; it dies with
// this process too, and after two minutes in any case.
struct DescriptorHolder {
  pid_t pid = -1;
  std::uint16_t port = 0;

  DescriptorHolder(int fds_before, int fds_after, bool churn) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      alarm(120);
      close(report[0]);
      hold(fds_before, fds_after, churn, report[1]);
      _exit(1);
    }
    close(report[1]);
    pollfd ready{report[0], POLLIN, 0};
    if (pid < 0 || poll(&ready, 1, 10000) != 1 || read(report[0], &port, sizeof port) != 2) {
      ADD_FAILURE() << "the descriptor holder did not start";
    }
    close(report[0]);
  }
  DescriptorHolder(const DescriptorHolder&) = delete;
  DescriptorHolder& operator=(const DescriptorHolder&) = delete;
  ~DescriptorHolder() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // In the child; returns only on failure. Raw descriptors: the child keeps
  // them until it is killed.
  static void hold(int fds_before, int fds_after, bool churn, int report) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // No allocation after fork: the parent may have other threads.
    static std::array<int, 4096> before;
    const auto count = static_cast<std::size_t>(std::clamp(fds_before, 0, 4096));
    for (std::size_t i = 0; i < count; ++i) {
      before[i] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    Listener listener = listen_on_loopback();
    for (int i = 0; i < fds_after; ++i) {
      if (open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) {
        return;
      }
    }
    for (std::size_t i = 0; i < count; i += 2) {
      close(before[i]);
    }
    if (listener.port == 0 ||
        write(report, &listener.port, sizeof listener.port) != sizeof listener.port) {
      return;
    }
    close(report);
    (void)listener.fd.release();
    for (;;) {
      if (churn) {
        // Fills a free number below the listener, then frees it again.
        close(open("/dev/null", O_RDONLY | O_CLOEXEC));
      } else {
        pause();
      }
    }
  }
};

TEST(OwnerWalkTest, ProcessScanningItselfFindsItsListenerAboveFreedDescriptors) {
  // Free descriptor numbers below the listener: the walk's own descriptors
  // take them while it reads this process's table.
  std::vector<UniqueFd> below;
  for (int i = 0; i < 8; ++i) {
    below.push_back(open_null());
  }
  Listener listener = listen_on_loopback();
  ASSERT_NE(listener.port, 0);
  // The listener is the last entry of this process's table, wherever the
  // test runner left descriptors of its own.
  listener.fd.reset(fcntl(listener.fd.get(), F_DUPFD_CLOEXEC, highest_open_fd() + 1));
  ASSERT_TRUE(listener.fd);
  below.clear();

  const auto pid = static_cast<std::uint32_t>(getpid());
  const std::string image = test_support::own_image_name();
  for (const bool lookup_only : {true, false}) {
    const auto records = records_of(listener.port, lookup_only);
    ASSERT_EQ(records.size(), 1U) << describe(records);
    EXPECT_EQ(records[0].pid, pid) << describe(records);
    EXPECT_EQ(records[0].process_name, image);
    EXPECT_EQ(records[0].local_addr, fmt::format("127.0.0.1:{}", listener.port));
  }
}

TEST(OwnerWalkTest, ChildOpeningAndClosingDescriptorsKeepsItsListener) {
  // Small tables are read from their directory listing, tables of thousands
  // number by number; the listener last, or amid the others.
  struct Case {
    int before;
    int after;
  };
  for (const Case c : {Case{16, 0}, Case{2000, 0}, Case{1000, 1000}}) {
    SCOPED_TRACE(fmt::format("{} descriptors before the listener, {} after", c.before, c.after));
    const DescriptorHolder child(c.before, c.after, true);
    ASSERT_GT(child.pid, 0);
    for (int run = 0; run < 20; ++run) {
      const auto records = records_of(child.port, run % 2 == 0);
      ASSERT_EQ(records.size(), 1U) << describe(records);
      EXPECT_EQ(records[0].pid, static_cast<std::uint32_t>(child.pid)) << "run " << run;
    }
  }
}

TEST(OwnerWalkTest, ProgramFindsTheListenerOfAChildWithThousandsOfDescriptors) {
  const DescriptorHolder child(1000, 1000, false);
  ASSERT_GT(child.pid, 0);
  const std::string port = std::to_string(child.port);
  const std::string image = test_support::own_image_name();

  const auto ports = test_support::run_studio({"ports"});
  EXPECT_EQ(ports.status, 0) << ports.err;
  const std::string row = fmt::format("{:<8} {:<8} {:<24} {:<8} 127.0.0.1:{}\n", "TCP", ":" + port,
                                      image, child.pid, port);
  EXPECT_NE(ports.out.find(row), std::string::npos) << "missing: " << row << "in:\n" << ports.out;

  const auto found = test_support::run_studio({"find", port});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(
      found.out.find(fmt::format("  Process Name : {}\n  PID          : {}\n", image, child.pid)),
      std::string::npos)
      << found.out;
}

// Runs the built program with `args` in a child where the system call `nr`
// fails with `error`, the way a locked-down container refuses it; standard
// output and error together, and the exit status (waiting at most ten seconds).
test_support::ProgramRun run_studio_refusing(long nr, int error,
                                             const std::vector<std::string>& args) {
  const auto load = [](std::uint32_t offset) {
    return sock_filter{BPF_LD | BPF_W | BPF_ABS, 0, 0, offset};
  };
  std::array<sock_filter, 4> filter = {
      load(offsetof(seccomp_data, nr)),
      sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 0, 1, static_cast<std::uint32_t>(nr)},
      sock_filter{BPF_RET | BPF_K, 0, 0,
                  SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error & SECCOMP_RET_DATA)},
      sock_filter{BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  const std::string program = test_support::program_path();
  std::vector<const char*> argv = {program.c_str()};
  for (const auto& arg : args) {
    argv.push_back(arg.c_str());
  }
  argv.push_back(nullptr);

  test_support::ProgramRun run;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return run;
  }
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    sock_fprog fprog{static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0) {
      execv(program.c_str(), const_cast<char* const*>(argv.data()));
    }
    _exit(127);
  }
  close(out[1]);
  const UniqueFd output(out[0]);
  for (;;) {
    pollfd ready{output.get(), POLLIN, 0};
    std::array<char, 4096> chunk{};
    if (poll(&ready, 1, 10000) <= 0) {
      ADD_FAILURE() << "the program did not finish";
      kill(child, SIGKILL);
      break;
    }
    const ssize_t n = read(output.get(), chunk.data(), chunk.size());
    if (n <= 0) {
      break;
    }
    run.out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  int status = 0;
  waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TEST(OwnerWalkTest, ThousandsOfDescriptorsAreReadFromTheirLinksWhereDuplicatesAreRefused) {
  const DescriptorHolder child(1000, 1000, false);
  ASSERT_GT(child.pid, 0);
  const std::string port = std::to_string(child.port);
  const std::string owner = fmt::format("  Process Name : {}\n  PID          : {}\n",
                                        test_support::own_image_name(), child.pid);
  struct Case {
    long nr;
    int error;
    const char* what;
  };
  // Not allowed to trace the process; a kernel before 5.6; no pidfds at all.
  for (const Case c : {Case{SYS_pidfd_getfd, EPERM, "pidfd_getfd: EPERM"},
                       Case{SYS_pidfd_getfd, ENOSYS, "pidfd_getfd: ENOSYS"},
                       Case{SYS_pidfd_open, ENOSYS, "pidfd_open: ENOSYS"}}) {
    SCOPED_TRACE(c.what);
    const auto found = run_studio_refusing(c.nr, c.error, {"find", port});
    EXPECT_EQ(found.status, 0) << found.out;
    EXPECT_NE(found.out.find(owner), std::string::npos) << found.out;
  }
}

std::size_t count_threads() {
  const auto entries = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

TEST(OwnerWalkTest, SixtyFourSimultaneousSnapshotsShareTheCoresThreads) {
  const Listener listener = listen_on_loopback();
  ASSERT_NE(listener.port, 0);
  constexpr int k_callers = 64;
  // A thread started and ended first, so that any thread a sanitizer's
  // runtime starts with the first one is counted here.
  std::thread([] {}).join();
  const std::size_t before = count_threads();
  std::latch ready(k_callers + 1);
  std::atomic<int> found{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < k_callers; ++c) {
    callers.emplace_back([&] {
      ready.arrive_and_wait();
      const auto snapshot = host_inspect::collect_snapshot();
      const bool has_own = std::any_of(
          snapshot.listening_ports.begin(), snapshot.listening_ports.end(),
          [&](const ListeningPort& port) {
            return port.port == listener.port && port.pid == static_cast<std::uint32_t>(getpid());
          });
      found.fetch_add(has_own ? 1 : 0);
    });
  }
  std::atomic<bool> joined{false};
  std::size_t peak = 0;
  std::thread watcher([&] {
    while (!joined.load()) {
      peak = std::max(peak, count_threads());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  ready.arrive_and_wait();
  for (auto& caller : callers) {
    caller.join();
  }
  joined.store(true);
  watcher.join();
  EXPECT_EQ(found.load(), k_callers);
  // The callers, the watcher and the pool; nothing per snapshot.
  EXPECT_LE(peak, before + k_callers + 1 + host_inspect::k_max_pool_threads)
      << before << " threads before";
}

}  // namespace
