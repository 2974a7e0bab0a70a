// What a tool leaves behind: the rest of its process group is ended when it
// ends by itself (a launcher's lives on), a descendant in a session of its
// own is kept in view while the call waits, and nothing a tool started is
// left running after a front end is killed in any way during a hung call.
// The keeper that starts each tool never holds the program's descriptors,
// and the thread that forks keepers ends once idle, never under a keeper.
#include "exec_posix.hpp"
#include "files.hpp"
#include "host_inspect/process.hpp"
#include "listener.hpp"
#include "run_program.hpp"
#include "stand_in_tools.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A `docker` that keeps a grandchild in its group while it hangs itself.
constexpr std::string_view k_group_hung =
    "/usr/bin/sleep 1002 MARK &\nexec /usr/bin/sleep 1001 MARK\n";
// Starts a grandchild in a session of its own, which keeps the output open,
// and waits until it has left the group.
#define VC_SESSION_GRANDCHILD                                                \
  "/usr/bin/setsid /bin/sh -c ': >READY; exec /usr/bin/sleep 1002 MARK' &\n" \
  "while [ ! -e READY ]; do /usr/bin/sleep 0.01; done\n"
// That grandchild, while the client itself has ended.
constexpr std::string_view k_session_holds_output = VC_SESSION_GRANDCHILD "exit 0\n";
// The same grandchild under a client that hangs.
constexpr std::string_view k_session_under_hung_client =
    VC_SESSION_GRANDCHILD "exec /usr/bin/sleep 1001 MARK\n";

class Descendants : public test_support::StandInTools {
 protected:
  void SetUp() override {
#ifndef VC_TEST_SEAMS
    GTEST_SKIP() << "needs a build with VELARION_TEST_SEAMS=ON";
#endif
    StandInTools::SetUp();
    // A number that sleep adds to its time, found in the arguments of every
    // process the client starts.
    std::random_device random;
    m_marker = "0.0000" + std::to_string(100000000 + random() % 900000000);
  }

  void TearDown() override {
    for (const pid_t pid : marked()) {
      ::kill(pid, SIGKILL);
    }
    StandInTools::TearDown();
  }

  // Makes `docker` run `script`, with MARK standing for the marker and READY
  // for a file that is new at each run.
  void write_client(std::string_view script) const {
    std::string text = "#!/bin/sh\n/bin/rm -f '" + (m_dir / "ready").string() + "'\n";
    for (std::size_t at = 0; at < script.size();) {
      const std::size_t mark = std::min(script.find("MARK", at), script.find("READY", at));
      text += script.substr(at, mark == std::string_view::npos ? mark : mark - at);
      if (mark == std::string_view::npos) {
        break;
      }
      const bool is_mark = script.compare(mark, 4, "MARK") == 0;
      text += is_mark ? m_marker : (m_dir / "ready").string();
      at = mark + (is_mark ? 4 : 5);
    }
    test_support::write_file(m_dir / "docker", text);
    fs::permissions(m_dir / "docker", fs::perms::owner_all);
  }

  // The processes that run (no zombies) with the marker among their arguments.
  std::vector<pid_t> marked() const {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      const std::string command_line = test_support::read_file(entry.path() / "cmdline");
      if (command_line.find(m_marker) != std::string::npos) {
        pids.push_back(std::stoi(name));
      }
    }
    return pids;
  }

  // Waits up to `limit` for exactly `count` marked processes (at least `count`
  // when `or_more`); gives how many there were.
  std::size_t marked_settles_at(std::size_t count, std::chrono::milliseconds limit,
                                bool or_more = false) const {
    const auto deadline = Clock::now() + limit;
    std::size_t now = marked().size();
    while ((or_more ? now < count : now != count) && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      now = marked().size();
    }
    return now;
  }

  std::string m_marker;
};

TEST_F(Descendants, WhatAToolLeavesIsEndedOrKeptByHowItLeftIt) {
  struct Case {
    std::string_view what;
    std::string script;
    bool launcher;
    bool succeeds;
    std::size_t left;
  };
  const Case cases[] = {
      {"a grandchild in the group that holds the output is ended with the client",
       "/usr/bin/sleep 1002 MARK &\necho started\n", false, true, 0},
      {"one in a session of its own that holds the output is ended at the limit",
       VC_SESSION_GRANDCHILD "echo started\n", false, false, 0},
      {"one in a session of its own that let go of the output lives on (a container's "
       "monitor)",
       "/usr/bin/setsid /bin/sh -c ': >READY; exec /usr/bin/sleep 1002 MARK' >/dev/null 2>&1 &\n"
       "while [ ! -e READY ]; do /usr/bin/sleep 0.01; done\necho started\n",
       false, true, 1},
      {"a launcher's grandchild lives on (the browser)",
       "/usr/bin/sleep 1002 MARK &\necho started\n", true, true, 1},
  };
  for (const Case& c : cases) {
    write_client(c.script);
    const std::vector<std::string> args{"ps"};
    const auto start = Clock::now();
    const auto run = c.launcher ? host_inspect::run_launcher("docker", args, 1500ms)
                                : host_inspect::run_captured("docker", args, 1500ms);
    const auto took = Clock::now() - start;
    EXPECT_EQ(bool(run), c.succeeds) << c.what;
    if (run) {
      EXPECT_EQ(run->out, "started\n") << c.what;
      EXPECT_LT(took, 1000ms) << c.what;
    } else {
      EXPECT_EQ(run.error().message, "docker did not answer within 1500 ms; it was ended");
    }
    EXPECT_EQ(marked_settles_at(c.left, 3s), c.left) << c.what;
    for (const pid_t pid : marked()) {
      ::kill(pid, SIGKILL);
    }
  }
}

TEST_F(Descendants, NothingOutlivesAFrontEndKilledDuringAHungCall) {
  struct FrontEnd {
    std::vector<std::string> args;
    std::string input = "";  // an MCP request, sent with standard input kept open
  };
  const FrontEnd front_ends[] = {
      {{"containers"}},
      {{"logs", "web"}},
      {{"restart", "web"}},
      {{"ui", "-p", "0"}},  // the banner's snapshot runs the client at once
      {{"mcp"},
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_containers"}})"
       "\n"},
  };
  struct Client {
    std::string_view script;
    std::size_t started;  // how many marked processes each run of it starts
  };
  const Client clients[] = {
      {k_group_hung, 2}, {k_session_holds_output, 1}, {k_session_under_hung_client, 2}};
  auto env = test_support::environment_with({{"VELARION_TEST_CHILD_TIME_LIMIT_MS", "60000"}});
  const auto envp = test_support::null_terminated(env);
  for (const Client& client : clients) {
    write_client(client.script);
    for (const FrontEnd& front_end : front_ends) {
      for (const int signal_number : {SIGKILL, SIGTERM, SIGINT}) {
        const std::string what = front_end.args[0] + " under " + std::string(client.script) +
                                 " killed by " + strsignal(signal_number);
        std::vector<std::string> args{test_support::program_path()};
        args.insert(args.end(), front_end.args.begin(), front_end.args.end());
        const auto argv = test_support::null_terminated(args);
        int input[2];
        ASSERT_EQ(::pipe(input), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t program = 0;
        ASSERT_EQ(
            ::posix_spawn(&program, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()),
            0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        if (!front_end.input.empty()) {
          ASSERT_EQ(::write(input[1], front_end.input.data(), front_end.input.size()),
                    static_cast<ssize_t>(front_end.input.size()));
        }
        EXPECT_GE(marked_settles_at(client.started, 10s, true), client.started) << what;
        ::kill(program, signal_number);
        int status = 0;
        ASSERT_EQ(::waitpid(program, &status, 0), program);
        ::close(input[1]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << what;
        EXPECT_EQ(marked_settles_at(0, 3s), 0U) << what;
        for (const pid_t pid : marked()) {
          ::kill(pid, SIGKILL);
        }
      }
    }
  }
}

// The keeper that run_captured forks holds none of this process's
// descriptors at any moment: the test build holds each new keeper still
// before it does anything, and its descriptor table is read meanwhile.
TEST_F(Descendants, AKeeperHoldsNoneOfTheProgramsDescriptors) {
  const auto listener = test_support::listen_on({});
  struct stat socket_info {};
  ASSERT_EQ(::fstat(listener.fd.get(), &socket_info), 0);
  const std::string socket_link = "socket:[" + std::to_string(socket_info.st_ino) + "]";
  write_client("echo done\n");
  ASSERT_EQ(::setenv("VELARION_TEST_KEEPER_PAUSE_MS", "1000", 1), 0);
  auto run = std::async(std::launch::async, [] {
    return host_inspect::run_captured("docker", std::vector<std::string>{"ps"});
  });
  // The keeper: this process's child, found while it is held still.
  std::vector<std::string> held;
  const auto deadline = Clock::now() + 5s;
  while (held.empty() && Clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string stat = test_support::read_file(entry.path() / "stat");
      const auto close = stat.rfind(") ");
      if (close == std::string::npos ||
          std::stol(stat.substr(close + 4)) != static_cast<long>(::getpid())) {
        continue;
      }
      std::error_code error;
      for (const auto& fd : fs::directory_iterator(entry.path() / "fd", error)) {
        held.push_back(fs::read_symlink(fd.path(), error).string());
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(::unsetenv("VELARION_TEST_KEEPER_PAUSE_MS"), 0);
  const auto done = run.get();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->out, "done\n");
  // /dev/null, the write ends of the two outputs and of the exec report.
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.size(), 4U) << ::testing::PrintToString(held);
  for (const std::string& link : held) {
    EXPECT_NE(link, socket_link);
    EXPECT_TRUE(link == "/dev/null" || link.starts_with("pipe:")) << link;
  }
}

// The threads of this process named as the keepers' forker.
int forker_threads() {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    count += test_support::read_file(task.path() / "comm") == "forker\n" ? 1 : 0;
  }
  return count;
}

// The forker thread ends once idle (here after 100 ms), but never while a
// keeper it forked lives, whose parent-death signal would end the tool: a
// tool that runs past that while answers whole. The next tool starts it again.
TEST_F(Descendants, TheForkerThreadEndsWhenIdleAndNeverUnderALivingKeeper) {
  ::setenv("VELARION_TEST_FORKER_IDLE_MS", "100", 1);
  const std::vector<std::string> slow{"-c", "/usr/bin/sleep 0.5; echo whole"};
  const auto run = host_inspect::run_captured("/bin/sh", slow);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->out, "whole\n");
  EXPECT_EQ(run->exit_code, 0U);
  // An earlier test's forker may be in a wait of the usual 10 s.
  const auto deadline = Clock::now() + 15s;
  while (forker_threads() != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(forker_threads(), 0);
  const std::vector<std::string> again{"again"};
  const auto next = host_inspect::run_captured("/bin/echo", again);
  ::unsetenv("VELARION_TEST_FORKER_IDLE_MS");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->out, "again\n");
}

}  // namespace
