// The container client against a real engine: podman behind the `docker` shim
// that engine-env.sh writes. The tests start their own containers under names
// unique to this run and look only at those.
#include "files.hpp"
#include "host_inspect/containers.hpp"
#include "host_inspect/text.hpp"
#include "listener.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace host_inspect {
namespace {

using test_support::lines_of;
using test_support::ProgramRun;
using test_support::RunOptions;

const std::string k_engine_dir = VC_CONTAINER_ENGINE_DIR;
const std::string k_image = "localhost/vc-test:1";

// PATH with the shim directory first.
std::string shim_path() {
  const char* path = std::getenv("PATH");
  return k_engine_dir + ":" + (path != nullptr ? path : "");
}

ProgramRun docker(std::vector<std::string> args) {
  return test_support::run_program(k_engine_dir + "/docker", args);
}

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port() { return test_support::listen_on({}).port; }

std::string numbered_lines(std::string_view prefix, int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += std::string(prefix) + " " + std::to_string(i) + "\n";
  }
  return text;
}

// The line of `report` that names `name` in its first column, if any.
std::optional<std::string> report_line_of(std::string_view report, std::string_view name) {
  for (const auto& line : lines_of(report)) {
    if (line.starts_with(std::string(name) + " [") ||
        line.starts_with("\x1b[1;32m" + std::string(name) + "\x1b[0m [")) {
      return line;
    }
  }
  return std::nullopt;
}

class ContainerEngine : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    ::setenv("PATH", shim_path().c_str(), 1);
    const std::string prefix =
        "vc-engine-test-" + std::to_string(::getpid()) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
    s_web = prefix + "-web";
    s_quiet = prefix + "-quiet";
    s_talker = prefix + "-talker";
    s_web_port = free_loopback_port();
    const std::string idle = "trap \"exit 0\" TERM; while :; do sleep 0.1; done";
    const std::vector<std::vector<std::string>> runs{
        {"run", "-d", "--name", s_web, "--stop-timeout", "1", "-p",
         "127.0.0.1:" + std::to_string(s_web_port) + ":8080", k_image, "/bin/httpd", "-f", "-p",
         "8080"},
        {"run", "-d", "--name", s_quiet, k_image, "/bin/sh", "-c", idle},
        {"run", "-d", "--name", s_talker, k_image, "/bin/sh", "-c",
         "i=1; while [ $i -le 10 ]; do echo out $i; echo err $i >&2; i=$((i+1)); done; " + idle},
    };
    for (const auto& args : runs) {
      const auto run = docker(args);
      if (run.status != 0) {
        s_setup_error +=
            "docker " + args[3] + " failed (" + std::to_string(run.status) + "): " + run.err;
        return;
      }
    }
    // The talker has written everything once both streams hold their last line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      const auto logs = docker({"logs", "--", s_talker});
      if (logs.out == numbered_lines("out", 10) && logs.err == numbered_lines("err", 10)) {
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        s_setup_error += "the talker's logs never became complete: " + logs.out + logs.err;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  static void TearDownTestSuite() {
    (void)docker({"rm", "-f", "-t", "0", s_web, s_quiet, s_talker});
  }

 protected:
  void SetUp() override { ASSERT_EQ(s_setup_error, "") << "the container engine is not usable"; }

  static std::string short_id(const std::string& name) {
    return docker({"inspect", "--format", "{{.Id}}", name}).out.substr(0, 12);
  }

  static ProgramRun studio(const std::vector<std::string>& args, bool colour = false) {
    RunOptions options;
    options.env["PATH"] = shim_path();
    if (colour) {
      options.env["CLICOLOR_FORCE"] = "1";
    }
    return test_support::run_studio(args, options);
  }

  static inline std::string s_setup_error;
  static inline std::string s_web;
  static inline std::string s_quiet;
  static inline std::string s_talker;
  static inline std::uint16_t s_web_port = 0;
};

TEST_F(ContainerEngine, ListsTheStartedContainersWithTheirColumns) {
  const auto containers = list_running_containers();
  const auto find = [&](const std::string& name) {
    return std::find_if(containers.begin(), containers.end(),
                        [&](const ContainerSummary& c) { return c.name == name; });
  };
  const auto web = find(s_web);
  ASSERT_NE(web, containers.end());
  EXPECT_EQ(web->id, short_id(s_web));
  EXPECT_EQ(web->image, k_image);
  EXPECT_TRUE(web->status.starts_with("Up ")) << web->status;
  EXPECT_EQ(web->ports, "127.0.0.1:" + std::to_string(s_web_port) + "->8080/tcp");
  const auto quiet = find(s_quiet);
  ASSERT_NE(quiet, containers.end());
  EXPECT_EQ(quiet->ports, "");
  EXPECT_NE(find(s_talker), containers.end());
  EXPECT_TRUE(check_docker_available());
}

TEST_F(ContainerEngine, ContainersReportShowsEachStartedContainer) {
  const auto plain = studio({"containers"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  const auto web_line = "[" + short_id(s_web) + "] " + k_image +
                        " -> Ports: 127.0.0.1:" + std::to_string(s_web_port) + "->8080/tcp";
  EXPECT_EQ(report_line_of(plain.out, s_web), s_web + " " + web_line);
  EXPECT_EQ(report_line_of(plain.out, s_quiet),
            s_quiet + " [" + short_id(s_quiet) + "] " + k_image + " -> Ports: ");
  // The title counts the container lines that follow it, then one empty line ends the report.
  const auto lines = lines_of(plain.out);
  ASSERT_GE(lines.size(), 5U);
  EXPECT_EQ(lines.front(), "");
  EXPECT_EQ(lines[1], "--- RUNNING CONTAINERS (" + std::to_string(lines.size() - 3) + ") ---");
  EXPECT_EQ(lines.back(), "");
  EXPECT_TRUE(plain.out.ends_with("\n\n"));

  const auto coloured = studio({"containers"}, true);
  ASSERT_EQ(coloured.status, 0) << coloured.err;
  EXPECT_EQ(report_line_of(coloured.out, s_web),
            "\x1b[1;32m" + s_web + "\x1b[0m [\x1b[33m" + short_id(s_web) + "\x1b[0m] \x1b[37m" +
                k_image + "\x1b[0m -> Ports: \x1b[36m127.0.0.1:" + std::to_string(s_web_port) +
                "->8080/tcp\x1b[0m");
}

TEST_F(ContainerEngine, LogsAreStandardOutputThenStandardError) {
  EXPECT_EQ(read_container_logs(s_talker, 50),
            numbered_lines("out", 10) + "\n" + numbered_lines("err", 10));

  // How the engine interleaves the two streams in its tail is its own affair:
  // the result is its two streams, seven lines in all.
  const auto engine = docker({"logs", "--tail", "7", "--", s_talker});
  const std::string expected =
      engine.out + (engine.out.empty() || engine.err.empty() ? "" : "\n") + engine.err;
  const auto tail7 = read_container_logs(s_talker, 7);
  ASSERT_TRUE(tail7);
  EXPECT_EQ(*tail7, expected);
  EXPECT_EQ(lines_of(engine.out).size() + lines_of(engine.err).size(), 7U);

  EXPECT_EQ(read_container_logs(s_talker, 0), "");

  const auto report = studio({"logs", s_talker, "-t", "+7"});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(report.out, "\n--- LOGS FOR '" + s_talker + "' (TAIL 7) ---\n" + expected + "\n\n");
  const auto coloured = studio({"logs", s_talker, "--tail", "0"}, true);
  EXPECT_EQ(coloured.out, "\n\x1b[1;36m--- LOGS FOR '" + s_talker + "' (TAIL 0) ---\x1b[0m\n\n\n");
}

TEST_F(ContainerEngine, LogsOfAnUnknownNameFailWithTheClientsComplaint) {
  const std::string unknown = s_web + "-nosuch";
  const auto engine = docker({"logs", "--tail", "5", "--", unknown});
  ASSERT_NE(engine.status, 0);
  ASSERT_EQ(engine.out, "");
  ASSERT_NE(engine.err.find(unknown), std::string::npos) << engine.err;
  const std::string complaint = std::string(trim_whitespace(engine.err));
  const auto logs = read_container_logs(unknown, 5);
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().message, "Failed to read container logs: " + complaint);

  const auto report = studio({"logs", unknown, "--tail", "5"});
  EXPECT_EQ(report.status, 1);
  EXPECT_EQ(report.out, "");
  EXPECT_EQ(report.err, "Error: Failed to read container logs: " + complaint + "\n");
  const auto json = studio({"logs", unknown, "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err, report.err);
}

TEST_F(ContainerEngine, RestartRestartsTheContainer) {
  const auto started_at = [](const std::string& name) {
    return docker({"inspect", "--format", "{{.State.StartedAt}}", name}).out;
  };
  const std::string before = started_at(s_quiet);
  EXPECT_EQ(restart_named_container(s_quiet),
            "Container '" + s_quiet + "' restarted successfully.");
  const std::string after = started_at(s_quiet);
  EXPECT_NE(after, before);

  const auto report = studio({"restart", s_quiet}, true);
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(report.out,
            "\n\x1b[1;32mContainer '" + s_quiet + "' restarted successfully.\x1b[0m\n\n");
  EXPECT_NE(started_at(s_quiet), after);
}

TEST_F(ContainerEngine, RestartOfAnUnknownNameFailsWithTheClientsComplaint) {
  const std::string unknown = s_web + "-nosuch";
  const auto engine = docker({"restart", "--", unknown});
  ASSERT_NE(engine.status, 0);
  ASSERT_NE(engine.err.find(unknown), std::string::npos) << engine.err;
  const auto restart = restart_named_container(unknown);
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().message, "Failed to restart container: " + engine.err);

  const auto run = studio({"restart", unknown});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: Failed to restart container: " + engine.err + "\n");
}

TEST_F(ContainerEngine, SnapshotCountsWhatItHolds) {
  const auto snapshot = collect_snapshot();
  EXPECT_TRUE(snapshot.docker_available);
  EXPECT_EQ(snapshot.active_ports_count, snapshot.listening_ports.size());
  EXPECT_EQ(snapshot.containers_count, snapshot.containers.size());
  const auto web = std::find_if(snapshot.containers.begin(), snapshot.containers.end(),
                                [](const ContainerSummary& c) { return c.name == s_web; });
  ASSERT_NE(web, snapshot.containers.end());
  EXPECT_EQ(web->ports, "127.0.0.1:" + std::to_string(s_web_port) + "->8080/tcp");
}

}  // namespace
}  // namespace host_inspect
