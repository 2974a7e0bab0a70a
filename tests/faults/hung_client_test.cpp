// A `docker` that never answers (a wedged daemon): every console command that
// runs it fails within its time limit plus a second, naming the client and
// the limit, and neither the client nor what it started is left running,
// also when the program itself is killed while the client hangs. The test
// build shortens the limits (listing 1 s, actions 2 s).
#include "exec_posix.hpp"
#include "files.hpp"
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

}  // namespace
