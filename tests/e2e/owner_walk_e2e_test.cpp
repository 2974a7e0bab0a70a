// The /proc owner walk against processes whose descriptor tables change
// while they are read (a process that scans itself, children that open and
// close descriptors all the time), a child with thousands of descriptors, one
// holding a file of a stalled FUSE server, and many simultaneous snapshots.
#include "host_inspect/containers.hpp"
#include "host_inspect/port_scanner.hpp"
#include "host_inspect/process.hpp"
#include "host_inspect/unique_fd.hpp"
#include "host_inspect/work_pool.hpp"
#include "listener.hpp"
#include "run_program.hpp"
#include "sockets/port_source.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <latch>
#include <linux/fuse.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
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
// numbers lie below it), one more at number `far_fd` unless that is 0, and,
// with `churn`, opening and closing descriptors without pause. Killed
// and reaped when it goes out of scope; it dies with this process too, and
// after two minutes in any case.
struct DescriptorHolder {
  pid_t pid = -1;
  std::uint16_t port = 0;

  DescriptorHolder(int fds_before, int fds_after, bool churn, int far_fd = 0) {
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
      hold(fds_before, fds_after, churn, far_fd, report[1]);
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
  static void hold(int fds_before, int fds_after, bool churn, int far_fd, int report) {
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
    if (far_fd != 0 && dup3(before[0], far_fd, O_CLOEXEC) != far_fd) {
      return;
    }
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

// One request a FUSE server read: its code and the process that made it
// (its thread group and that group's parent; 0 when unknown).
struct FuseRequest {
  std::uint32_t opcode = 0;
  std::int32_t process = 0;
  std::int32_t parent = 0;
};

// A file system in user space, served over /dev/fuse by a process that
// answers what opening one empty file "held" needs and never answers a
// FLUSH, as a server behind a lost network connection. It reports every
// request it reads through `report`, as a FuseRequest. Runs in the child;
// never returns.
[[noreturn]] void serve_stalled_fuse(int dev, int report) {
  // The caller of a request waits for its answer, so its thread is still
  // there to be looked up (by its thread ID, which the request carries).
  const auto process_of = [](std::uint32_t thread) {
    FuseRequest who{};
    std::array<char, 64> path{};
    std::snprintf(path.data(), path.size(), "/proc/%u/status", thread);
    const int fd = thread == 0 ? -1 : open(path.data(), O_RDONLY | O_CLOEXEC);
    std::array<char, 4096> text{};
    const ssize_t length = fd < 0 ? -1 : read(fd, text.data(), text.size() - 1);
    if (fd >= 0) {
      close(fd);
    }
    if (length > 0) {
      const char* tgid = std::strstr(text.data(), "\nTgid:");
      const char* ppid = std::strstr(text.data(), "\nPPid:");
      who.process = tgid != nullptr ? std::atoi(tgid + 6) : 0;
      who.parent = ppid != nullptr ? std::atoi(ppid + 6) : 0;
    }
    return who;
  };
  static std::array<char, 1 << 17> request;  // more than max_write and a header
  static std::array<char, 4096> reply;
  const auto answer = [dev](std::uint64_t unique, int error, const void* body, std::size_t size) {
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(sizeof header + size);
    header.error = -error;
    header.unique = unique;
    std::memcpy(reply.data(), &header, sizeof header);
    if (size > 0) {
      std::memcpy(reply.data() + sizeof header, body, size);
    }
    (void)!write(dev, reply.data(), header.len);
  };
  const auto attributes = [](std::uint64_t node) {
    fuse_attr attr{};
    attr.ino = node;
    attr.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    attr.nlink = 1;
    return attr;
  };
  for (;;) {
    const ssize_t got = read(dev, request.data(), request.size());
    if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) {
      if (got < 0 && (errno == EINTR || errno == ENOENT)) {
        continue;
      }
      _exit(0);
    }
    fuse_in_header in{};
    std::memcpy(&in, request.data(), sizeof in);
    FuseRequest seen = process_of(in.pid);
    seen.opcode = in.opcode;
    (void)!write(report, &seen, sizeof seen);
    const char* body = request.data() + sizeof in;
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_write = 4096;
        out.time_gran = 1;
        answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_LOOKUP: {
        if (std::strcmp(body, "held") != 0) {
          answer(in.unique, ENOENT, nullptr, 0);
          break;
        }
        fuse_entry_out out{};
        out.nodeid = 2;
        out.attr = attributes(2);
        answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr = attributes(in.nodeid);
        answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_OPEN: {
        fuse_open_out out{};
        out.fh = 1;
        answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_RELEASE:
        answer(in.unique, 0, nullptr, 0);
        break;
      case FUSE_FLUSH:
      case FUSE_INTERRUPT:
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
        break;  // never answered, or not to be
      default:
        answer(in.unique, ENOSYS, nullptr, 0);
        break;
    }
  }
}

// A forked child in a mount namespace of its own, holding a listener among
// 1,100 other descriptors, one of them the file of a stalled FUSE server
// (its grandchild, see serve_stalled_fuse) mounted there. Root only. The
// server is killed first when it goes out of scope, which aborts its
// connection, so that the holder can close the file and end.
struct StalledFuseHolder {
  pid_t pid = -1;
  pid_t server = -1;
  std::uint16_t port = 0;
  UniqueFd opcodes;  // the server's report: one FuseRequest per request
  std::string mountpoint;

  StalledFuseHolder() {
    std::string dir = (std::filesystem::temp_directory_path() / "vc-fuse-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    mountpoint = dir;
    int report[2];
    int requests[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(requests, O_CLOEXEC | O_NONBLOCK) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    opcodes.reset(requests[0]);
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      alarm(120);
      close(report[0]);
      close(requests[0]);
      hold(mountpoint.c_str(), report[1], requests[1]);
      _exit(1);
    }
    close(report[1]);
    close(requests[1]);
    std::array<std::int32_t, 2> message{};
    pollfd ready{report[0], POLLIN, 0};
    if (pid < 0 || poll(&ready, 1, 10000) != 1 ||
        read(report[0], message.data(), sizeof message) != sizeof message) {
      ADD_FAILURE() << "the FUSE holder did not start";
    }
    close(report[0]);
    port = static_cast<std::uint16_t>(message[0]);
    server = message[1];
  }
  StalledFuseHolder(const StalledFuseHolder&) = delete;
  StalledFuseHolder& operator=(const StalledFuseHolder&) = delete;
  ~StalledFuseHolder() {
    if (server > 0) {
      kill(server, SIGKILL);
    }
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (!mountpoint.empty()) {
      rmdir(mountpoint.c_str());
    }
  }

  // The codes of the requests the server has read since the last call that
  // `process` or a child of it made (any process's with -1). Other programs
  // on the machine (lsof, ss -p) stat every process's files too, and their
  // requests are not the scan's.
  std::vector<std::uint32_t> take_opcodes(pid_t process = -1) {
    std::vector<std::uint32_t> codes;
    FuseRequest request;
    while (read(opcodes.get(), &request, sizeof request) == sizeof request) {
      if (process == -1 || request.process == process || request.parent == process) {
        codes.push_back(request.opcode);
      }
    }
    return codes;
  }

  // In the child; returns only on failure.
  static void hold(const char* mountpoint, int report, int requests) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      return;
    }
    const int dev = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    std::array<char, 96> options{};
    std::snprintf(options.data(), options.size(), "fd=%d,rootmode=40000,user_id=0,group_id=0", dev);
    if (dev < 0 ||
        mount("vc-stalled", mountpoint, "fuse.vc-stalled", MS_NOSUID | MS_NODEV, options.data())) {
      return;
    }
    // Served from the mount on; the server's copy of the device keeps the
    // connection.
    const pid_t server = fork();
    if (server == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      alarm(120);
      serve_stalled_fuse(dev, requests);
    }
    close(requests);
    close(dev);
    if (server < 0) {
      return;
    }
    std::array<char, 4096> path{};
    std::snprintf(path.data(), path.size(), "%s/held", mountpoint);
    if (open(path.data(), O_RDONLY | O_CLOEXEC) < 0) {
      return;
    }
    for (int i = 0; i < 1100; ++i) {
      if (open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) {
        return;
      }
    }
    Listener listener = listen_on_loopback();
    const std::array<std::int32_t, 2> message = {listener.port, server};
    if (listener.port == 0 || write(report, message.data(), sizeof message) != sizeof message) {
      return;
    }
    (void)listener.fd.release();
    for (;;) {
      pause();
    }
  }
};

// Runs the built program with `args`, at most `seconds` long: past that,
// `unstick` is called (to end what holds it up) and the run is waited for.
// Both outputs together, the exit status, and whether it finished in time.
struct TimedRun {
  test_support::ProgramRun run;
  pid_t pid = -1;
  bool in_time = true;
};

template <typename Unstick>
TimedRun run_studio_within(const std::vector<std::string>& args, int seconds, Unstick unstick) {
  const std::string program = test_support::program_path();
  std::vector<const char*> argv = {program.c_str()};
  for (const auto& arg : args) {
    argv.push_back(arg.c_str());
  }
  argv.push_back(nullptr);
  TimedRun timed;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return timed;
  }
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    execv(program.c_str(), const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(out[1]);
  timed.pid = child;
  const UniqueFd output(out[0]);
  for (;;) {
    pollfd ready{output.get(), POLLIN, 0};
    std::array<char, 4096> chunk{};
    if (timed.in_time && poll(&ready, 1, seconds * 1000) <= 0) {
      timed.in_time = false;
      unstick();
      continue;
    }
    const ssize_t n = read(output.get(), chunk.data(), chunk.size());
    if (n <= 0) {
      break;
    }
    timed.run.out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  int status = 0;
  waitpid(child, &status, 0);
  timed.run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return timed;
}

TEST(OwnerWalkTest, LargeProcessIsReadWithoutTouchingItsFiles) {
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "needs root and /dev/fuse to serve a FUSE file system";
  }
  StalledFuseHolder holder;
  ASSERT_GT(holder.port, 0);
  holder.take_opcodes();
  // A scan that took the holder's files into its own hands (a duplicate
  // closed again makes the kernel flush the file) would wait on the server
  // for ever; this one reads the links, which only the kernel answers.
  for (const std::string command : {"ports", "find"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {command};
    if (command == "find") {
      args.push_back(std::to_string(holder.port));
    }
    const auto timed = run_studio_within(args, 20, [&holder] { kill(holder.server, SIGKILL); });
    EXPECT_TRUE(timed.in_time) << "the scan waited on the stalled file system";
    EXPECT_EQ(timed.run.status, 0) << timed.run.out;
    EXPECT_NE(timed.run.out.find(std::to_string(holder.pid)), std::string::npos) << timed.run.out;
    EXPECT_EQ(holder.take_opcodes(timed.pid), std::vector<std::uint32_t>{})
        << "the scan made requests to the file system";
  }
}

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
  // number by number; the listener last, amid the others, or far above them
  // (a large table read from its listing again).
  struct Case {
    int before;
    int after;
    int listener_at;
  };
  for (const Case c :
       {Case{16, 0, 0}, Case{2100, 0, 0}, Case{1000, 1000, 0}, Case{1000, 600, 9000}}) {
    SCOPED_TRACE(fmt::format("{} descriptors before the listener, {} after, listener at {}",
                             c.before, c.after, c.listener_at));
    const DescriptorHolder child(c.before, c.after, true, c.listener_at);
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

std::size_t count_threads() {
  const auto entries = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

TEST(OwnerWalkTest, SixtyFourSimultaneousSnapshotsShareTheCoresThreads) {
  const Listener listener = listen_on_loopback();
  ASSERT_NE(listener.port, 0);
  constexpr int k_callers = 64;
  // A thread started and ended first, so that any thread a sanitizer's
  // runtime starts with the first one is counted here, and a child run,
  // so that the one thread that forks every child's keeper is too.
  std::thread([] {}).join();
  ASSERT_TRUE(host_inspect::run_captured("true", {}));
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
