// A `docker` that is killed in the middle of a call, after it has written
// part of its answer: every operation returns at once with what the client
// gave (an empty list, false, the partial log, the failed restart), the
// killed child is reaped, and the program reports as for any failed client.
#include "files.hpp"
#include "host_inspect/containers.hpp"
#include "run_program.hpp"
#include "stand_in_tools.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <thread>

namespace host_inspect {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_partial_listing = "c4439e2d7734\tlocalhost/vc-test:1\tvc-web\tUp 2 s";
constexpr std::string_view k_partial_error = "Error: reading the answer of the engine";

class KilledClient : public test_support::StandInTools {
 protected:
  void SetUp() override {
    StandInTools::SetUp();
    m_pids = m_dir / "docker.pids";
    // Prints part of an answer on both streams, says who it is, and waits to
    // be killed (exec keeps its PID and the pipes).
    test_support::write_file(m_dir / "docker",
                             "#!/bin/sh\n"
                             "printf '%s' '" +
                                 std::string(k_partial_listing) +
                                 "'\n"
                                 "printf '%s' '" +
                                 std::string(k_partial_error) +
                                 "' >&2\n"
                                 "echo $$ >>'" +
                                 m_pids.string() +
                                 "'\n"
                                 "exec /bin/sleep 60\n");
    fs::permissions(m_dir / "docker", fs::perms::owner_all);
  }

  // Runs `call` while killing every `docker` it starts as soon as that one has
  // written its part; gives what the call gave, or fails the test when it is
  // still running 20 s after its last client was killed.
  template <typename Call>
  auto with_client_killed(Call call) {
    auto done = std::async(std::launch::async, call);
    std::set<pid_t> killed;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      std::istringstream pids(test_support::read_file(m_pids));
      for (pid_t pid = 0; pids >> pid;) {
        if (killed.insert(pid).second) {
          ::kill(pid, SIGKILL);
          deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        }
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the call did not return after its client was killed";
        break;
      }
    }
    EXPECT_FALSE(killed.empty());
    return done.get();
  }

  // No child of this process is left, running or unreaped.
  static void expect_no_children() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  fs::path m_pids;
};

TEST_F(KilledClient, OperationsReturnWhatTheClientGaveBeforeItWasKilled) {
  EXPECT_TRUE(with_client_killed(list_running_containers).empty());
  EXPECT_FALSE(with_client_killed(check_docker_available));
  EXPECT_EQ(with_client_killed([] { return read_container_logs("vc-web", 50); }),
            std::string(k_partial_listing) + "\n" + std::string(k_partial_error));
  const auto restart = with_client_killed([] { return restart_named_container("vc-web"); });
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().message,
            "Failed to restart container: " + std::string(k_partial_error));

  const auto snapshot = with_client_killed(collect_snapshot);
  EXPECT_TRUE(snapshot.containers.empty());
  EXPECT_FALSE(snapshot.docker_available);
  expect_no_children();
}

TEST_F(KilledClient, ProgramReportsNoContainersAndFails) {
  const auto run =
      with_client_killed([this] { return test_support::run_studio({"containers"}, options()); });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "No running containers found (or Docker daemon is not active).\n");
  EXPECT_TRUE(run.err.starts_with("Error: Failed to list containers: ")) << run.err;
  expect_no_children();
}

}  // namespace
}  // namespace host_inspect
