// The container client against stand-ins for `docker` that show what a real
// engine cannot on demand: a missing client, a daemon that is down, exit codes
// and stream contents chosen by the test, and the exact command lines.
#include "host_inspect/containers.hpp"
#include "host_inspect/text.hpp"
#include "run_program.hpp"
#include "stand_in_tools.hpp"
#include "test_platform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace host_inspect {
namespace {

using test_support::run_studio;

constexpr std::string_view k_daemon_down =
    "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon "
    "running?\n";

// Stand-ins for `docker`: the tests' own directory is the whole PATH.
class FakeClient : public test_support::StandInTools {
 protected:
  void install_fake(std::string_view out, std::string_view err, int code) {
    install("docker", out, err, code);
  }
  std::vector<std::string> calls() const { return StandInTools::calls("docker"); }
  test_support::ProgramRun run(const std::vector<std::string>& args, bool colour) const {
    return run_studio(args, options(colour));
  }
};

using MissingClient = FakeClient;

TEST_F(MissingClient, ListsNothingAndReportsTheSystemMessage) {
  const std::string cannot_run = test_support::missing_tool_error("docker");
  EXPECT_TRUE(list_running_containers().empty());
  EXPECT_FALSE(check_docker_available());
  const auto logs = read_container_logs("web", 50);
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().message, "Docker logs invocation failed: " + cannot_run);
  const auto restart = restart_named_container("web");
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().message, "Docker restart failed: " + cannot_run);

  const auto snapshot = collect_snapshot();
  EXPECT_TRUE(snapshot.containers.empty());
  EXPECT_EQ(snapshot.containers_count, 0U);
  EXPECT_FALSE(snapshot.docker_available);
}

// `containers` keeps its yellow line but fails: a client that cannot run is
// no empty machine. With --json only the error is written.
TEST_F(MissingClient, ProgramPrintsTheYellowLineAndFailsOrTheError) {
  const std::string cannot_run = test_support::missing_tool_error("docker");
  const auto listing = list_running_containers_checked();
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message, "Docker listing failed: " + cannot_run);
  const auto plain = run({"containers"}, false);
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, "No running containers found (or Docker daemon is not active).\n");
  EXPECT_EQ(plain.err, "Error: Docker listing failed: " + cannot_run + "\n");
  const auto coloured = run({"containers"}, true);
  EXPECT_EQ(coloured.out,
            "\x1b[33mNo running containers found (or Docker daemon is not active).\x1b[0m\n");
  const auto json = run({"containers", "--json"}, false);
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err, plain.err);

  const auto logs = run({"logs", "web"}, true);
  EXPECT_EQ(logs.status, 1);
  EXPECT_EQ(logs.out, "");
  EXPECT_EQ(logs.err, "Error: Docker logs invocation failed: " + cannot_run + "\n");
  const auto restart = run({"restart", "web"}, true);
  EXPECT_EQ(restart.status, 1);
  EXPECT_EQ(restart.out, "");
  EXPECT_EQ(restart.err, "Error: Docker restart failed: " + cannot_run + "\n");
}

using DaemonDown = FakeClient;

TEST_F(DaemonDown, ListingEmptyLogsAndRestartFailWithTheComplaint) {
  install_fake("", k_daemon_down, 1);
  EXPECT_TRUE(list_running_containers().empty());
  EXPECT_FALSE(check_docker_available());
  const auto logs = read_container_logs("web", 50);
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().message,
            "Failed to read container logs: " + std::string(trim_whitespace(k_daemon_down)));
  const auto restart = restart_named_container("web");
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().message, "Failed to restart container: " + std::string(k_daemon_down));

  const auto snapshot = collect_snapshot();
  EXPECT_TRUE(snapshot.containers.empty());
  EXPECT_EQ(snapshot.containers_count, 0U);
  EXPECT_FALSE(snapshot.docker_available);
  EXPECT_EQ(snapshot.active_ports_count, snapshot.listening_ports.size());
}

TEST_F(DaemonDown, ProgramReports) {
  install_fake("", k_daemon_down, 1);
  const std::string complaint =
      "Error: Failed to list containers: " + std::string(trim_whitespace(k_daemon_down)) + "\n";
  const auto containers = run({"containers"}, true);
  EXPECT_EQ(containers.status, 1);
  EXPECT_EQ(containers.out,
            "\x1b[33mNo running containers found (or Docker daemon is not active).\x1b[0m\n");
  EXPECT_EQ(containers.err, complaint);
  const auto json = run({"containers", "--json"}, true);
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err, complaint);

  const auto logs = run({"logs", "web"}, false);
  EXPECT_EQ(logs.status, 1);
  EXPECT_EQ(logs.out, "");
  EXPECT_EQ(logs.err, "Error: Failed to read container logs: " +
                          std::string(trim_whitespace(k_daemon_down)) + "\n");
  const auto logs_json = run({"logs", "web", "--json"}, false);
  EXPECT_EQ(logs_json.status, 1);
  EXPECT_EQ(logs_json.out, "");
  EXPECT_EQ(logs_json.err, logs.err);

  const auto restart = run({"restart", "web"}, false);
  EXPECT_EQ(restart.status, 1);
  EXPECT_EQ(restart.out, "");
  EXPECT_EQ(restart.err,
            "Error: Failed to restart container: " + std::string(k_daemon_down) + "\n");

  // A client that fails and says nothing is named with its status.
  install_fake("", "", 125);
  EXPECT_EQ(run({"containers"}, false).err,
            "Error: Failed to list containers: docker ps exited with status 125\n");
}

using CommandLines = FakeClient;

TEST_F(CommandLines, EachOperationRunsItsOwnArguments) {
  install_fake("", "", 0);
  (void)list_running_containers();
  (void)read_container_logs("web", 7);
  (void)read_container_logs("--help", 0);
  (void)read_container_logs("", std::numeric_limits<std::uint64_t>::max());
  (void)restart_named_container("web");
  (void)restart_named_container("--help");
  (void)restart_named_container("");
  (void)check_docker_available();
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "<ps><--format><{{.ID}}\t{{.Image}}\t{{.Names}}\t{{.Status}}\t{{.Ports}}>",
                         "<logs><--tail><7><--><web>",
                         "<logs><--tail><0><--><--help>",
                         "<logs><--tail><18446744073709551615><--><>",
                         "<restart><--><web>",
                         "<restart><--><--help>",
                         "<restart><--><>",
                         "<version>",
                     }));
}

TEST_F(CommandLines, AReferenceHoldingNulIsRefusedAndNeverReachesTheClient) {
  install_fake("", "", 0);
  // The client would receive "victim" alone, and restart it.
  const std::string reference("victim\0--time=0", 15);
  const std::string refusal = "Invalid container reference: it holds a NUL character";
  const auto logs = read_container_logs(reference, 5);
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().message, refusal);
  const auto restart = restart_named_container(reference);
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().message, refusal);
  EXPECT_TRUE(calls().empty());
}

TEST_F(CommandLines, SnapshotListsAndAsksForTheVersionOnceEach) {
  install_fake("", "", 0);
  const auto snapshot = collect_snapshot();
  EXPECT_TRUE(snapshot.docker_available);
  // The two client runs overlap, so their order is not fixed.
  auto made = calls();
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{
                      "<ps><--format><{{.ID}}\t{{.Image}}\t{{.Names}}\t{{.Status}}\t{{.Ports}}>",
                      "<version>",
                  }));
}

using ClientOutput = FakeClient;

TEST_F(ClientOutput, ListingCountsOnlyWhenTheClientSucceeds) {
  const std::string listing = test_support::read_fixture("containers/docker_ps_crlf.txt");
  install_fake(listing, "", 0);
  const auto containers = list_running_containers();
  ASSERT_EQ(containers.size(), 2U);
  EXPECT_EQ(containers[0].ports, "0.0.0.0:5432->5432/tcp, [::]:5432->5432/tcp");
  EXPECT_EQ(containers[1].ports, "");

  install_fake(listing, "partial failure\n", 1);
  EXPECT_TRUE(list_running_containers().empty());
}

TEST_F(ClientOutput, LogsAreStandardOutputThenStandardErrorWhateverTheExitCode) {
  struct Case {
    std::string out;
    std::string err;
    int code;
    std::string log;
  };
  const std::vector<Case> cases{
      {"out 1\nout 2\n", "err 1\n", 0, "out 1\nout 2\n\nerr 1\n"},
      {"", "err 1\nerr 2\n", 0, "err 1\nerr 2\n"},
      {"out 1\n", "", 0, "out 1\n"},
      {"", "", 0, ""},
      {"no line feed", "err", 3, "no line feed\nerr"},
      {"bad \xff byte\n", "", 0, "bad \xEF\xBF\xBD byte\n"},
  };
  for (const auto& c : cases) {
    install_fake(c.out, c.err, c.code);
    EXPECT_EQ(read_container_logs("web", 50), c.log) << "out: " << c.out << " err: " << c.err;
  }
}

TEST_F(ClientOutput, RestartSucceedsOnExitZeroNamingTheReferenceAsGiven) {
  install_fake("--help\n", "", 0);
  EXPECT_EQ(restart_named_container("--help"), "Container '--help' restarted successfully.");

  install_fake("", "Error: no container with name or ID \"x\" found: no such container\n", 125);
  const auto restart = restart_named_container("x");
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().message,
            "Failed to restart container: Error: no container with name or ID \"x\" found: no "
            "such container\n");
}

}  // namespace
}  // namespace host_inspect
