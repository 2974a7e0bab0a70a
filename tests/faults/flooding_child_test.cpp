// Probe children that write megabytes on standard error while their standard
// output carries the answer: nothing is lost, nothing hangs, and standard
// error is told apart from standard output exactly.
#include "host_inspect/containers.hpp"
#include "run_program.hpp"
#include "stand_in_tools.hpp"
#include "windows/windows_tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace host_inspect {
namespace {

// 8 MiB of warnings, many times what a pipe holds.
const std::string& flood() {
  static const std::string text = [] {
    std::string lines;
    for (int i = 0; lines.size() < 8 * 1024 * 1024; ++i) {
      lines += fmt::format("warning {}: the engine answers slowly\n", i);
    }
    return lines;
  }();
  return text;
}

// Equal texts; on a difference, where it starts rather than megabytes of text.
::testing::AssertionResult same_text(const std::string& actual, const std::string& expected) {
  if (actual == expected) {
    return ::testing::AssertionSuccess();
  }
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
    ++at;
  }
  return ::testing::AssertionFailure()
         << actual.size() << " bytes where " << expected.size() << " were expected, differing from "
         << "byte " << at << ": \"" << actual.substr(at, 40) << "\" against \""
         << expected.substr(at, 40) << "\"";
}

using FloodingChild = test_support::StandInTools;

TEST_F(FloodingChild, ContainerClientKeepsItsAnswerApartFromTheFlood) {
  const std::string listing = test_support::read_fixture("containers/docker_ps_crlf.txt");
  install("docker", listing, flood(), 0);
  EXPECT_EQ(list_running_containers().size(), 2U);
  EXPECT_TRUE(check_docker_available());
  const auto logs = read_container_logs("web", 50);
  ASSERT_TRUE(logs) << logs.error().message;
  EXPECT_TRUE(same_text(*logs, listing + "\n" + flood()));
  const auto snapshot = collect_snapshot();
  EXPECT_EQ(snapshot.containers_count, 2U);
  EXPECT_TRUE(snapshot.docker_available);

  install("docker", "", flood(), 1);
  const auto restart = restart_named_container("web");
  ASSERT_FALSE(restart);
  EXPECT_TRUE(same_text(restart.error().message, "Failed to restart container: " + flood()));
}

TEST_F(FloodingChild, WindowsToolsGiveTheSameSocketsWithOrWithoutTheFlood) {
  const std::string task_list = test_support::read_fixture("windows/tasklist.csv");
  const std::string netstat = test_support::read_fixture("windows/netstat-ano.txt");
  install("tasklist", task_list, "", 0);
  install("netstat", netstat, "", 0);
  const auto quiet = read_sockets_with_windows_tools();
  ASSERT_TRUE(quiet) << quiet.error().message;
  ASSERT_FALSE(quiet->empty());

  install("tasklist", task_list, flood(), 1);
  install("netstat", netstat, flood(), 1);
  const auto flooded = read_sockets_with_windows_tools();
  ASSERT_TRUE(flooded) << flooded.error().message;
  EXPECT_EQ(*flooded, *quiet);
}

TEST_F(FloodingChild, ProgramPrintsTheWholeLogOfMegabytes) {
  install("docker", "out 1\n", flood(), 0);
  const auto run = test_support::run_studio({"logs", "web"}, options());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(
      same_text(run.out, "\n--- LOGS FOR 'web' (TAIL 50) ---\nout 1\n\n" + flood() + "\n\n"));
}

}  // namespace
}  // namespace host_inspect
