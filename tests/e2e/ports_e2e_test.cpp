// The `ports` report on Linux, against listeners this test opens itself.
#include "files.hpp"
#include "host_inspect/records.hpp"
#include "host_inspect/text.hpp"
#include "host_inspect/unique_fd.hpp"
#include "listener.hpp"
#include "run_program.hpp"
#include "sockets/port_source.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using host_inspect::ListeningPort;

// This test's own image name, as the scan must report it.
constexpr const char* k_image = "e2e_ports_tests";

using Address = test_support::ListenAddress;
using test_support::lines_of;
using test_support::listen_on;
using test_support::Listener;
using test_support::try_listen;

// One row of the plain report.
std::string plain_row(std::uint16_t port, std::string_view name, std::uint32_t pid,
                      std::string_view address) {
  // The port is joined to its colon first, so the padding to 8 applies to ":22" as a whole. Widths
  // are minimums: a name longer than 24 characters is written in full and pushes the later columns
  // right.
  return fmt::format("{:<8} {:<8} {:<24} {:<8} {}", "TCP", fmt::format(":{}", port), name, pid,
                     address);
}

// Index of the line equal to `line`, or -1.
long find_line(const std::vector<std::string>& lines, const std::string& line) {
  // The whole line must match, so a stray space or colour code counts as a miss. Index 0 is a
  // valid hit, which is why callers test for >= 0 and not for truth.
  const auto at = std::find(lines.begin(), lines.end(), line);
  return at == lines.end() ? -1 : at - lines.begin();
}

// Whether some row names `port` together with `pid`.
bool has_row_for(const std::vector<std::string>& lines, std::uint16_t port, std::uint32_t pid) {
  // A port has at most five digits, so with its colon, padding and the separator this column is 9
  // characters wide: ":80" and ":65535" both fill it exactly.
  const std::string port_column = fmt::format("{:<8} ", fmt::format(":{}", port));
  // The spaces on both sides keep PID 12 from matching inside 123 or 412.
  const std::string pid_column = fmt::format(" {:<8} ", pid);
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    // Characters 0 to 8 hold the protocol and 9 to 17 the port. The first comparison succeeds only
    // on a line of at least 9 characters, so substr(9, 9) cannot throw on the shorter lines.
    return line.substr(0, 9) == "TCP      " && line.substr(9, 9) == port_column &&
           line.find(pid_column) != std::string::npos;
  });
}

// The checks on status and error output do not stop the test, so the caller still gets the report
// and can print it with its own failures.
test_support::ProgramRun run_ports(test_support::RunOptions options = {}) {
  auto run = test_support::run_studio({"ports"}, std::move(options));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  return run;
}

// Reads exactly `size` bytes from `fd`, waiting at most ten seconds.
bool read_with_limit(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  std::size_t got = 0;
  // A pipe may hand over fewer bytes than asked for, so reading goes on behind the bytes already
  // received until the buffer is full.
  while (got < size) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 10000) <= 0) {
      return false;
    }
    const ssize_t n = read(fd, bytes + got, size - got);
    // Zero means that every write end is closed, which is how a child that exits before reporting
    // is noticed without waiting for the timeout. Callers must close their own write end first for
    // this to work.
    if (n <= 0) {
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// A forked process, killed and reaped when it goes out of scope. It dies with
// this process too, and after a minute in any case.
struct Child {
  pid_t pid = -1;
  ~Child() {
    // The default of -1 must never reach kill, where it would signal every process this one is
    // allowed to signal. Once a caller has reaped the child itself, it sets pid back to -1.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A forked process inherits neither the parent-death signal nor the alarm, so each new child and
// grandchild has to call this itself. The alarm stays set across exec.
void become_short_lived_child() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  alarm(60);
}

[[noreturn]] void sleep_forever() {
  // pause returns after a signal handler has run, so it needs the loop to keep the noreturn
  // promise.
  for (;;) {
    pause();
  }
}

// Runs `ports` in a child that calls `prepare` just before it starts the
// program, with both outputs collected (waiting at most ten seconds).
test_support::ProgramRun run_ports_prepared(
    const std::function<bool()>& prepare,
    const std::string& program = test_support::program_path()) {
  test_support::ProgramRun run;
  int out[2];
  // Close-on-exec drops the original pipe descriptors when the program starts. The copies made by
  // dup2 lack that flag, so standard output and error stay connected to the pipe.
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return run;
  }
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    become_short_lived_child();
    // Both streams share one pipe, so error text lands in run.out among the report and run.err
    // stays empty.
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    // Being run after the fork, prepare can switch namespace, drop its user or install a filter
    // without changing the test process.
    if (prepare()) {
      execl(program.c_str(), program.c_str(), "ports", static_cast<char*>(nullptr));
    }
    // _exit leaves without running the test program's exit handlers or flushing its copied
    // buffers. Status 127 stands for a prepare that returned false or a program that could not be
    // started.
    _exit(127);
  }
  // If the parent kept its write end open, read would never report the end of the output and the
  // loop would run into its timeout.
  close(out[1]);
  for (;;) {
    pollfd ready{out[0], POLLIN, 0};
    std::array<char, 4096> chunk{};
    if (poll(&ready, 1, 10000) <= 0) {
      ADD_FAILURE() << "ports did not finish";
      break;
    }
    const ssize_t n = read(out[0], chunk.data(), chunk.size());
    if (n <= 0) {
      break;
    }
    run.out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  // The exchange sets child.pid to -1, so the destructor does not signal or wait for a PID that is
  // already reaped and may belong to another process by then.
  waitpid(std::exchange(child.pid, -1), &status, 0);
  // Death by a signal is mapped as shells do it: SIGKILL, number 9, becomes 137, so it cannot be
  // taken for a normal exit with 0.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Makes socket(AF_NETLINK, ...) fail with EPERM in this process and the
// programs it starts, the way a locked-down container refuses it.
bool refuse_netlink_sockets() {
  // Reads one 32-bit word of the seccomp_data record, at the given byte offset, into the filter's
  // accumulator.
  const auto load = [](std::uint32_t offset) {
    return sock_filter{BPF_LD | BPF_W | BPF_ABS, 0, 0, offset};
  };
  // On a match the next instruction runs; otherwise `skip` instructions after it are passed over.
  const auto jump_unless = [](std::uint32_t value, std::uint8_t skip) {
    return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 0, skip, value};
  };
  const auto give = [](std::uint32_t verdict) {
    return sock_filter{BPF_RET | BPF_K, 0, 0, verdict};
  };
  // Counting from 0, a call other than socket jumps from 1 over three instructions to 5, which
  // allows it. A socket call of another family jumps from 3 over one to the same place. Only
  // socket with AF_NETLINK reaches 4 and gets EPERM. Adding or moving an instruction means
  // adjusting the skip counts.
  std::array<sock_filter, 6> filter = {
      load(offsetof(seccomp_data, nr)),      jump_unless(__NR_socket, 3),
      load(offsetof(seccomp_data, args[0])), jump_unless(AF_NETLINK, 1),
      give(SECCOMP_RET_ERRNO | EPERM),       give(SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  // Without no_new_privs the kernel refuses a filter from an unprivileged process, so that call
  // comes first. An installed filter cannot be removed and survives exec, so this must run in a
  // child and not in the test process.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Covers four forms of local address, the layout of the report, the order of its rows and the
// absence of a closed listener.
TEST(PortsReportTest, ListsOwnListenersSortedWithThisProcessAsOwner) {
  const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  std::vector<Listener> listeners;
  listeners.push_back(listen_on({AF_INET, "127.0.0.1"}));
  listeners.push_back(listen_on({AF_INET6, "::1"}));
  listeners.push_back(listen_on({AF_INET6, "::ffff:127.0.0.1", 0, true}));
  listeners.push_back(listen_on({AF_INET, "0.0.0.0"}));
  // Entry i describes listeners[i], with the port taken from the open listener; the loop below
  // relies on both lists having the same order.
  const std::vector<std::string> addresses = {
      fmt::format("127.0.0.1:{}", listeners[0].port), fmt::format("[::1]:{}", listeners[1].port),
      fmt::format("[::ffff:127.0.0.1]:{}", listeners[2].port),
      fmt::format("0.0.0.0:{}", listeners[3].port)};
  Listener closed = listen_on({AF_INET, "127.0.0.1"});
  const std::uint16_t closed_port = closed.port;
  // This process held the port until just now, so a row pairing it with this PID would mean that a
  // closed socket is still listed.
  closed.close_now();

  const auto run = run_ports();
  const auto lines = lines_of(run.out);
  // Five lines surround the rows: an empty one, the title, the column heads, the rule, and the
  // empty piece after the last newline. The fixed indexes below need them, so a shorter report
  // ends the test here.
  ASSERT_GE(lines.size(), 5U) << run.out;
  EXPECT_EQ(lines[0], "");
  // The count is taken from the output, since other programs on the machine may be listening too:
  // nine lines must be announced as (4), twelve as (7).
  EXPECT_EQ(lines[1], fmt::format("--- ACTIVE LISTENING PORTS ({}) ---", lines.size() - 5));
  EXPECT_EQ(lines[2], "PROTO    PORT     PROCESS NAME             PID      LOCAL ADDRESS");
  EXPECT_EQ(lines[3], std::string(70, '-'));
  EXPECT_EQ(lines.back(), "");

  std::vector<std::pair<std::uint16_t, long>> found;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const std::string row = plain_row(listeners[i].port, k_image, pid, addresses[i]);
    const long at = find_line(lines, row);
    EXPECT_GE(at, 0) << "missing: " << row << "\nin:\n" << run.out;
    found.emplace_back(listeners[i].port, at);
  }
  // Rows come in port order.
  std::sort(found.begin(), found.end());
  // After sorting by port, the line numbers must rise as well. Rows of other programs may stand in
  // between, so only the relative order is checked.
  for (std::size_t i = 1; i < found.size(); ++i) {
    EXPECT_LT(found[i - 1].second, found[i].second) << run.out;
  }
  EXPECT_FALSE(has_row_for(lines, closed_port, pid)) << run.out;
}

TEST(PortsReportTest, ForcedColourPadsInsideEachColour) {
  const Listener listener = listen_on({AF_INET, "127.0.0.1"});
  test_support::RunOptions options;
  // The output is captured and not shown on a terminal, so colour has to be requested through the
  // environment.
  options.env["CLICOLOR_FORCE"] = "1";
  const auto run = run_ports(options);
  // The padding stands between the colour code and the reset, so it is computed from the visible
  // text. Padding a string that already holds escape codes would count their bytes and shift the
  // columns.
  const std::string row = fmt::format(
      "\x1b[32mTCP     \x1b[0m \x1b[1;36m{:<8}\x1b[0m \x1b[1;37m{:<24}\x1b[0m "
      "\x1b[33m{:<8}\x1b[0m \x1b[2m127.0.0.1:{}\x1b[0m",
      fmt::format(":{}", listener.port), k_image, getpid(), listener.port);
  EXPECT_GE(find_line(lines_of(run.out), row), 0) << "missing: " << row << "\nin:\n" << run.out;
  EXPECT_NE(run.out.find("\x1b[1;36m--- ACTIVE LISTENING PORTS ("), std::string::npos);
}

TEST(PortsReportTest, LinkLocalListenerCarriesItsInterfaceAsZone) {
  const unsigned loopback = if_nametoindex("lo");
  auto listener = try_listen({AF_INET6, "fe80::1", loopback, false, true});
  // if_nametoindex gives 0 when there is no interface called lo; that case and a refused listener
  // both skip the test.
  if (loopback == 0 || !listener) {
    GTEST_SKIP() << "no link-local IPv6 listener on lo here";
  }
  const auto run = run_ports();
  // The zone is written as the interface's number, not its name: with index 1 the address reads
  // [fe80::1%1].
  const std::string row = plain_row(listener->port, k_image, static_cast<std::uint32_t>(getpid()),
                                    fmt::format("[fe80::1%{}]:{}", loopback, listener->port));
  EXPECT_GE(find_line(lines_of(run.out), row), 0) << "missing: " << row << "\nin:\n" << run.out;
}

// The program runs twice against the same listener, once as it is and once with netlink sockets
// refused, and both reports must contain the same row.
TEST(PortsReportTest, BothSocketSourcesGiveALinkLocalListenerItsZone) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root for a network namespace of its own";
  }
  // A child in a network namespace of its own, with a link-local address on
  // its loopback interface (index 1 there), listens on that address.
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  Child holder;
  holder.pid = fork();
  ASSERT_GE(holder.pid, 0);
  if (holder.pid == 0) {
    become_short_lived_child();
    // A new network namespace starts with its loopback down. The nodad option skips duplicate
    // address detection, so the address can be bound at once.
    if (unshare(CLONE_NEWNET) != 0 ||
        std::system("ip link set lo up && ip -6 addr add fe80::fc:ff:fe00:1/64 dev lo nodad") !=
            0) {
      _exit(1);
    }
    auto listener = try_listen({AF_INET6, "fe80::fc:ff:fe00:1", 1});
    // If anything fails, the child exits and thereby closes the pipe, so the parent's read ends
    // early and the test is skipped.
    if (!listener || write(report[1], &listener->port, sizeof listener->port) < 0) {
      _exit(1);
    }
    // Staying alive keeps the listener open and the /proc entry of this process available to the
    // parent.
    sleep_forever();
  }
  close(report[1]);
  std::uint16_t port = 0;
  const bool listening = read_with_limit(report[0], &port, sizeof port);
  close(report[0]);
  if (!listening) {
    GTEST_SKIP() << "no network namespace with a link-local address here";
  }
  // The descriptor is opened before the program's children are forked, so each inherits it and can
  // call setns; close-on-exec then keeps it from the program itself.
  const host_inspect::UniqueFd netns(
      open(fmt::format("/proc/{}/ns/net", holder.pid).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(netns);

  // The holder was forked but never started another program, so its executable is still this
  // test's image.
  const std::string row = plain_row(port, k_image, static_cast<std::uint32_t>(holder.pid),
                                    fmt::format("[fe80::fc:ff:fe00:1%1]:{}", port));
  // Only the forked child enters the namespace. PIDs are not affected by a network namespace, so
  // the program still finds the holder under the PID known here.
  const auto netlink = run_ports_prepared([&] { return setns(netns.get(), CLONE_NEWNET) == 0; });
  EXPECT_GE(find_line(lines_of(netlink.out), row), 0) << netlink.out;
  const auto fallback = run_ports_prepared(
      [&] { return setns(netns.get(), CLONE_NEWNET) == 0 && refuse_netlink_sockets(); });
  EXPECT_GE(find_line(lines_of(fallback.out), row), 0) << fallback.out;
}

TEST(PortsReportTest, SocketSharedWithAForkChildBelongsToTheLowestPid) {
  // The child renames itself: the name must come from its executable, not
  // from its command name.
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  Child child;
  child.pid = fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    become_short_lived_child();
    // This changes the command name only; the link /proc/<pid>/exe still leads to the test
    // program.
    prctl(PR_SET_NAME, "renamed-child");
    auto listener = try_listen({AF_INET, "127.0.0.1"});
    if (!listener) {
      _exit(1);
    }
    // The fork copies the listening descriptor, so from here two processes hold the same socket.
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      become_short_lived_child();
      sleep_forever();
    }
    // Both values travel in one 16-byte message of fixed-width integers. A pipe write this small
    // is not split, so a complete write returns exactly that size.
    const std::array<std::int64_t, 2> message = {listener->port, grandchild};
    if (write(report[1], message.data(), sizeof message) != sizeof message) {
      _exit(1);
    }
    sleep_forever();
  }
  close(report[1]);
  std::array<std::int64_t, 2> message{};
  ASSERT_TRUE(read_with_limit(report[0], message.data(), sizeof message));
  close(report[0]);
  const auto port = static_cast<std::uint16_t>(message[0]);
  // Destroyed before `child`, so the grandchild is killed first. It is not a child of this
  // process, so waitpid fails at once instead of blocking.
  const Child grandchild{static_cast<pid_t>(message[1])};  // reaped by the child's reaper
  // The grandchild usually has the higher PID, but PIDs wrap around, so the expected owner is
  // computed: 500 and 501 give 500.
  const auto owner = static_cast<std::uint32_t>(std::min<std::int64_t>(child.pid, message[1]));

  const auto lines = lines_of(run_ports().out);
  EXPECT_GE(find_line(lines, plain_row(port, k_image, owner, fmt::format("127.0.0.1:{}", port))),
            0);
  // The socket was opened after the fork, so the test process never held it and must not be named
  // as its owner.
  EXPECT_FALSE(has_row_for(lines, port, static_cast<std::uint32_t>(getpid())));
}

// A folder next to the test program, where executing is allowed; removed
// with its owner.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string name =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ports-XXXXXX");
    // mkdtemp replaces the six X characters in the string itself, so `path` may be set only
    // afterwards.
    if (mkdtemp(name.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path = name;
  }
  ~ScratchDir() {
    // With an error code remove_all reports failures instead of throwing them, which matters in a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Starts `image` (a copy of sleep) as a child that inherits `listener` and
// becomes its only holder; returns once the child runs the copy.
void start_holder(const std::filesystem::path& image, Listener& listener, Child& child) {
  child.pid = fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    become_short_lived_child();
    // The first argument differs from the file name on purpose of the check: the report has to
    // show the name of the image, not "holder". The listening descriptor must have been opened
    // without close-on-exec, or it would be gone after this call.
    execl(image.c_str(), "holder", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Closing comes after the fork, when the child already has its own copy; closing earlier would
  // leave it nothing to inherit.
  listener.close_now();
  // Wait (at most ten seconds) until the child runs the copy.
  const std::filesystem::path exe_link = fmt::format("/proc/{}/exe", child.pid);
  for (int i = 0; i < 1000; ++i) {
    std::error_code error;
    // Until exec has happened the link still names the test program. A failed read gives an empty
    // path, which does not match either, so the loop simply tries again.
    if (std::filesystem::read_symlink(exe_link, error) == image) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the holder did not start " << image;
}

TEST(PortsReportTest, OwnerWhoseExecutableWasDeletedKeepsItsName) {
  // The optional lets the folder be deleted in the middle of the test, while the copied program is
  // still running.
  std::optional<ScratchDir> dir(std::in_place);
  const std::filesystem::path copy = dir->path / "vc-deleted-sleeper";
  std::filesystem::copy_file("/bin/sleep", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);

  auto listener = listen_on({AF_INET, "127.0.0.1", 0, false, false, true});
  const std::uint16_t port = listener.port;
  Child child;
  start_holder(copy, listener, child);
  // Linux lets a running executable be deleted and then adds " (deleted)" to the target of its
  // /proc exe link. The expected row has the bare name, without that suffix.
  dir.reset();

  const auto lines = lines_of(run_ports().out);
  EXPECT_GE(
      find_line(lines, plain_row(port, "vc-deleted-sleeper", static_cast<std::uint32_t>(child.pid),
                                 fmt::format("127.0.0.1:{}", port))),
      0);
}

TEST(PortsReportTest, NamesThatAreNotPrintableTextAreShownWithReplacementCharacters) {
  // A file name is any bytes but "/" and NUL: none of these may forge a row,
  // colour the terminal or make the report invalid UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string file_name;
    std::string shown;
  };
  // Each offending byte turns into one replacement character: the two invalid bytes give two,
  // while the newline, the escape and the delete character give one each. Printable text around
  // them stays, even where it imitates a row.
  const Case cases[] = {
      {"bad\xff\xfeutf", "bad" + r + r + "utf"},
      {"evil\nTCP      :22       sshd                     1        0.0.0.0:22",
       "evil" + r + "TCP      :22       sshd                     1        0.0.0.0:22"},
      {"esc\x1b[31mred\x7f", "esc" + r + "[31mred" + r},
  };
  const ScratchDir dir;
  for (const auto& c : cases) {
    const std::filesystem::path copy = dir.path / c.file_name;
    std::filesystem::copy_file("/bin/sleep", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    auto listener = listen_on({AF_INET, "127.0.0.1", 0, false, false, true});
    const std::uint16_t port = listener.port;
    Child child;
    start_holder(copy, listener, child);

    const auto run = run_ports();
    // A lossy decode replaces invalid sequences, so getting the same string back shows there were
    // none in the report.
    EXPECT_EQ(host_inspect::decode_utf8_lossy(run.out), run.out);
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    const auto lines = lines_of(run.out);
    EXPECT_GE(find_line(lines, plain_row(port, c.shown, static_cast<std::uint32_t>(child.pid),
                                         fmt::format("127.0.0.1:{}", port))),
              0)
        << run.out;
    // Had the newline been passed through, the rest of the file name would start a line of its own
    // and look like a real row.
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("TCP      :22       sshd");
    })) << run.out;
  }
}

TEST(PortsReportTest, FallsBackToProcNetTcpWhenNetlinkIsRefused) {
  const Listener v4 = listen_on({AF_INET, "127.0.0.1"});
  const Listener v6 = listen_on({AF_INET6, "::1"});
  // The listeners belong to the unfiltered test process; only the child that runs the program is
  // refused netlink.
  const auto run = run_ports_prepared(refuse_netlink_sockets);
  EXPECT_EQ(run.status, 0) << run.out;
  const auto lines = lines_of(run.out);
  const auto pid = static_cast<std::uint32_t>(getpid());
  EXPECT_GE(
      find_line(lines, plain_row(v4.port, k_image, pid, fmt::format("127.0.0.1:{}", v4.port))), 0)
      << run.out;
  EXPECT_GE(find_line(lines, plain_row(v6.port, k_image, pid, fmt::format("[::1]:{}", v6.port))), 0)
      << run.out;
}

// The listener belongs to root while the program runs as nobody, so the socket is listed but its
// owner cannot be found. In the child, setgid comes before setuid, because giving up root first
// would take away the right to change the group.
TEST(PortsReportTest, OwnerThatCannotBeSeenIsPidZeroUnknown) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the program as another user";
  }
  const Listener listener = listen_on({AF_INET, "127.0.0.1"});
  namespace fs = std::filesystem;
  constexpr auto k_open_to_all = fs::perms::owner_all | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec;
  // The build tree may sit in a folder that nobody cannot enter: run a copy
  // from a folder open to all.
  std::string dir = (fs::temp_directory_path() / "vc-as-nobody-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const fs::path copy = fs::path(dir) / "velarion-container";
  fs::copy_file(test_support::program_path(), copy);
  // mkdtemp creates the folder with access for its owner only, so it has to be opened before
  // another user can reach the copy.
  fs::permissions(dir, k_open_to_all);
  fs::permissions(copy, k_open_to_all);
  // As nobody, this root process's descriptors cannot be read.
  const auto run =
      run_ports_prepared([] { return setgid(65534) == 0 && setuid(65534) == 0; }, copy.string());
  fs::remove_all(dir);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_GE(find_line(lines_of(run.out), plain_row(listener.port, "Unknown", 0,
                                                   fmt::format("127.0.0.1:{}", listener.port))),
            0)
      << run.out;
}

TEST(ReadListeningSocketsTest, OnlyPortLeavesOtherPortsOut) {
  const auto pid = static_cast<std::uint32_t>(getpid());
  const Listener other = listen_on({AF_INET, "127.0.0.1"});
  // The same port on IPv4 and IPv6; retried, as the IPv6 side may be taken.
  std::optional<Listener> v4, v6;
  // Each round takes a new IPv4 port and tries the same number on IPv6. The loop ends at the first
  // pair, or after twenty rounds with v6 empty, which the assertion below catches.
  for (int attempt = 0; attempt < 20 && !v6; ++attempt) {
    v4 = try_listen({AF_INET, "127.0.0.1"});
    ASSERT_TRUE(v4);
    Address v6_address{AF_INET6, "::1"};
    v6_address.port = v4->port;
    v6 = try_listen(v6_address);
  }
  ASSERT_TRUE(v6);
  const std::uint16_t port = v4->port;

  const auto found = host_inspect::read_listening_sockets(port);
  ASSERT_TRUE(found) << found.error().message;
  // The order matters, as the results are compared index by index with IPv4 first. The exact size
  // check shows that the port held by `other` was left out.
  const std::vector<ListeningPort> expected = {
      {"TCP", fmt::format("127.0.0.1:{}", port), port, "LISTENING", pid, k_image},
      {"TCP", fmt::format("[::1]:{}", port), port, "LISTENING", pid, k_image}};
  ASSERT_EQ(found->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*found)[i].local_addr, expected[i].local_addr);
    EXPECT_EQ((*found)[i].port, expected[i].port);
    EXPECT_EQ((*found)[i].pid, expected[i].pid);
    EXPECT_EQ((*found)[i].process_name, expected[i].process_name);
    EXPECT_EQ((*found)[i].protocol, "TCP");
    EXPECT_EQ((*found)[i].state, "LISTENING");
  }

  // The report merges the two: same port, same PID, IPv4 first.
  const auto lines = lines_of(run_ports().out);
  EXPECT_GE(find_line(lines, plain_row(port, k_image, pid, fmt::format("127.0.0.1:{}", port))), 0);
  // The direct call returned both sockets, but the printed report keeps only the IPv4 row for
  // them. The row for `other` shows that the report itself is not limited to one port.
  EXPECT_EQ(find_line(lines, plain_row(port, k_image, pid, fmt::format("[::1]:{}", port))), -1);
  EXPECT_TRUE(has_row_for(lines, other.port, pid));
}

}  // namespace
