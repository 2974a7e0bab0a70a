// A `docker` that never answers (a wedged daemon): every console command that
// runs it fails within its time limit plus a second, naming the client and
// the limit, and neither the client nor what it started is left running,
// also when the program itself is killed while the client hangs. The test
// build shortens the limits (listing 1 s, actions 2 s).
#include "exec_posix.hpp"
#include "files.hpp"
#include "host_inspect/process.hpp"
#include "listener.hpp"
#include "run_program.hpp"
#include "stand_in_tools.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HungClient : public test_support::StandInTools {
 protected:
  void SetUp() override {
#ifndef VC_TEST_SEAMS
    GTEST_SKIP() << "needs a build with VELARION_TEST_SEAMS=ON";
#endif
    StandInTools::SetUp();
    m_pids = m_dir / "docker.pids";
    // Leaves a child of its own behind, then hangs in place (exec keeps its
    // PID and the pipes).
    test_support::write_file(m_dir / "docker",
                             "#!/bin/sh\n"
                             "echo $$ >>'" +
                                 m_pids.string() +
                                 "'\n"
                                 "/bin/sleep 1000 &\n"
                                 "echo $! >>'" +
                                 m_pids.string() +
                                 "'\n"
                                 "exec /bin/sleep 1000\n");
    fs::permissions(m_dir / "docker", fs::perms::owner_all);
  }

  test_support::RunOptions hung_options() const {
    auto run_options = options();
    run_options.env["VELARION_TEST_CHILD_TIME_LIMIT_MS"] = "1000";
    return run_options;
  }

  std::vector<pid_t> started() const {
    std::istringstream text(test_support::read_file(m_pids));
    std::vector<pid_t> pids;
    for (pid_t pid = 0; text >> pid;) {
      pids.push_back(pid);
    }
    return pids;
  }

  // Whether `pid` runs: it exists and is no zombie waiting to be reaped.
  static bool runs(pid_t pid) {
    const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto state = stat.rfind(") ");
    return state != std::string::npos && stat.compare(state + 2, 1, "Z") != 0;
  }

  // Every client started so far and its child have ended, within 3 s.
  void expect_all_gone() const {
    const auto pids = started();
    EXPECT_EQ(pids.size() % 2, 0U);
    EXPECT_FALSE(pids.empty());
    const auto deadline = Clock::now() + 3s;
    for (const pid_t pid : pids) {
      while (runs(pid) && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_FALSE(runs(pid)) << pid << " still runs";
      if (runs(pid)) {
        ::kill(pid, SIGKILL);
      }
    }
  }

  fs::path m_pids;
};

TEST_F(HungClient, ConsoleCommandsFailWithinTheLimitNamingTheClient) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::chrono::milliseconds limit;
    std::string out = "";
  };
  const Case cases[] = {
      {{"containers"},
       "Error: docker did not answer within 1 s; it was ended\n",
       1000ms,
       "No running containers found (or Docker daemon is not active).\n"},
      {{"logs", "web"},
       "Error: Docker logs invocation failed: docker did not answer within 1 s; it was ended\n",
       1000ms},
      {{"restart", "web"},
       "Error: Docker restart failed: docker did not answer within 2 s; it was ended\n",
       2000ms},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    const auto run = test_support::run_studio(c.args, hung_options());
    const auto took = Clock::now() - start;
    EXPECT_EQ(run.status, 1) << c.args[0];
    EXPECT_EQ(run.out, c.out) << c.args[0];
    EXPECT_EQ(run.err, c.err);
    EXPECT_GE(took, c.limit) << c.args[0];
    EXPECT_LT(took, c.limit + 1s) << c.args[0];
  }
  expect_all_gone();
}

TEST_F(HungClient, KillingTheProgramEndsTheClientAndItsChildren) {
  auto env = test_support::environment_with(hung_options().env);
  std::vector<std::string> args{test_support::program_path(), "logs", "web"};
  const auto argv = test_support::null_terminated(args);
  const auto envp = test_support::null_terminated(env);
  pid_t program = 0;
  ASSERT_EQ(::posix_spawn(&program, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()),
            0);
  // Both the client and its child have started.
  const auto deadline = Clock::now() + 10s;
  while (started().size() < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(started().size(), 2U);
  ::kill(program, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  expect_all_gone();
}

// Where the client did not answer, every front end says so beside what it
// knows: a free port may still be published by a container, a forwarder's
// port cannot be told to belong to one, and the listing fails rather than
// showing no containers. (The 3 s limit of a free port's question is 100 ms
// here, in the ratio of the listing's 30 s to the test build's 1 s.)
TEST_F(HungClient, FrontEndsSayThatTheClientDidNotAnswer) {
  test_support::Listener probe = test_support::listen_on({});
  const std::string free = std::to_string(probe.port);
  probe.close_now();
  const std::string silence =
      "The container engine (docker) did not answer within 100 ms, so a container may still "
      "publish port " +
      free;
  const auto find = test_support::run_studio({"find", free}, hung_options());
  EXPECT_EQ(find.status, 0);
  EXPECT_EQ(find.out, "\nPort " + free + " is free and not in use.\n  " + silence + "\n\n");
  const auto find_json = test_support::run_studio({"find", free, "--json"}, hung_options());
  EXPECT_NE(find_json.out.find(R"("diagnosis":[")" + silence + R"("])"), std::string::npos)
      << find_json.out;
  const auto kill = test_support::run_studio({"kill", free}, hung_options());
  EXPECT_EQ(kill.out,
            "\nPort " + free + " is not in use by any listening process. " + silence + ".\n");

  // A forwarder: a process of that name holding a listener.
  const fs::path forwarder = m_dir / "rootlessport";
  fs::copy_file("/bin/sleep", forwarder);
  auto held = test_support::listen_on({.inheritable = true});
  std::vector<std::string> args{forwarder.string(), "30"};
  const auto argv = test_support::null_terminated(args);
  pid_t holder = 0;
  ASSERT_EQ(::posix_spawn(&holder, args[0].c_str(), nullptr, nullptr, argv.data(), environ), 0);
  held.close_now();
  const std::string port = std::to_string(held.port);
  const auto refused = test_support::run_studio({"kill", port}, hung_options());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: Port " + port + " is held by PID " + std::to_string(holder) +
                             " (rootlessport), a container engine's port forwarder, and the "
                             "container engine (docker) did not answer within 1 s to say which "
                             "container publishes it; stop that container\n");

  // MCP's listing fails under every version, where an engine that answered
  // with an error would give the empty list.
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_containers"}})"
      "\n";
  auto mcp_options = hung_options();
  mcp_options.stdin_text = call;
  mcp_options.stdin_open_until_lines = 1;
  EXPECT_EQ(test_support::run_studio({"mcp"}, mcp_options).out,
            R"({"error":{"code":-32603,"message":"Container list error: docker did not answer )"
            R"(within 1 s; it was ended"},"id":2,"jsonrpc":"2.0"})"
            "\n");
  mcp_options.stdin_text =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n" +
      call;
  mcp_options.stdin_open_until_lines = 2;
  const auto newer = test_support::run_studio({"mcp"}, mcp_options).out;
  EXPECT_NE(newer.find(R"({"content":[{"text":"Container list error: docker did not answer )"
                       R"(within 1 s; it was ended","type":"text"}],"isError":true})"),
            std::string::npos)
      << newer;
  expect_all_gone();
}

// The client runs of one answer (a snapshot's listing and version, the
// metrics') share one limit: run one after another, as on a busy pool, the
// second gets what the first left of it.
TEST_F(HungClient, RunsUnderOneDeadlineWaitOneLimitInAll) {
  const std::vector<std::string> args{"ps"};
  const auto start = Clock::now();
  {
    const host_inspect::ChildDeadline deadline(1000ms);
    const auto first = host_inspect::run_captured("docker", args, 30s);
    const auto second = host_inspect::run_captured("docker", args, 30s);
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "docker did not answer within 30 s; it was ended");
  }
  EXPECT_LT(Clock::now() - start, 1800ms);
  const auto after = Clock::now();
  EXPECT_FALSE(host_inspect::run_captured("docker", args, 300ms));
  EXPECT_GE(Clock::now() - after, 300ms) << "the deadline ends with its scope";
  expect_all_gone();
}

}  // namespace
