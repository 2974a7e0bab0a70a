// The container commands' JSON forms and the container series of the
// metrics against a real engine (podman behind the `docker` shim of
// engine-env.sh), compared with the Web HUD's answers for the same container.
#include "files.hpp"
#include "host_inspect/json.hpp"
#include "hud_process.hpp"
#include "listener.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using host_inspect::RecordJson;
using test_support::ProgramRun;

const std::string k_engine_dir = VC_CONTAINER_ENGINE_DIR;
const std::string k_image = "localhost/vc-test:1";

class ContainersJson : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // A browser stand-in for the HUD, then the engine's shim, then the rest.
    s_bin = test_support::make_temp_dir("vc-scripts-bin-");
    test_support::write_file(s_bin / "xdg-open", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(s_bin / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    s_env["PATH"] = s_bin.string() + ":" + k_engine_dir + ":" + (path != nullptr ? path : "");
    s_name = "vc-scripts-test-" + std::to_string(::getpid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
    const auto run =
        docker({"run", "-d", "--name", s_name, "--stop-timeout", "1", k_image, "/bin/sh", "-c",
                "trap \"exit 0\" TERM; echo ready; while :; do sleep 0.1; done"});
    if (run.status != 0) {
      s_setup_error = "docker run failed: " + run.err;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (docker({"logs", "--", s_name}).out != "ready\n") {
      if (std::chrono::steady_clock::now() > deadline) {
        s_setup_error = "the container never said it was ready";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  static void TearDownTestSuite() {
    (void)docker({"rm", "-f", "-t", "0", s_name});
    std::error_code ignored;
    std::filesystem::remove_all(s_bin, ignored);
  }

 protected:
  void SetUp() override { ASSERT_EQ(s_setup_error, "") << "the container engine is not usable"; }

  static ProgramRun docker(const std::vector<std::string>& args) {
    return test_support::run_program(k_engine_dir + "/docker", args);
  }
  static ProgramRun studio(const std::vector<std::string>& args) {
    test_support::RunOptions options;
    options.env = s_env;
    options.env["CLICOLOR_FORCE"] = "1";
    return test_support::run_studio(args, options);
  }
  static RecordJson document_of(const ProgramRun& run) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
    return RecordJson::parse(run.out);
  }
  static RecordJson ours_in(const RecordJson& containers) {
    for (const auto& container : containers) {
      if (container["name"] == s_name) {
        return container;
      }
    }
    ADD_FAILURE() << s_name << " is not in " << containers.dump();
    return RecordJson();
  }

  static inline std::filesystem::path s_bin;
  static inline std::map<std::string, std::optional<std::string>> s_env;
  static inline std::string s_name;
  static inline std::string s_setup_error;
};

TEST_F(ContainersJson, ContainersLogsAndRestartGiveWhatTheHudAnswers) {
  const auto hud = hud_test::start_hud({"ui", "-p", "0"}, s_env);
  ASSERT_NE(hud->port, 0) << hud->err();

  // The status says how long the container has been up, which moves on
  // between the two reads: it is compared by its start, the rest whole.
  RecordJson ours = ours_in(document_of(studio({"containers", "--json"})));
  RecordJson from_hud_list =
      ours_in(RecordJson::parse(hud_test::get(hud->port, "/api/containers").body));
  for (RecordJson* record : {&ours, &from_hud_list}) {
    EXPECT_TRUE((*record)["status"].get<std::string>().starts_with("Up ")) << record->dump();
    (*record)["status"] = "Up";
  }
  EXPECT_EQ(ours, from_hud_list);
  EXPECT_EQ(ours["image"], k_image);

  const RecordJson logs = document_of(studio({"logs", s_name, "--tail", "1", "--json"}));
  EXPECT_EQ(logs.dump(),
            RecordJson({{"id_or_name", s_name}, {"tail", 1}, {"logs", "ready\n"}}).dump());

  const RecordJson restarted = document_of(studio({"restart", "--json", s_name}));
  const RecordJson from_hud = RecordJson::parse(
      hud_test::post(hud->port, "/api/restart", "{\"id_or_name\":\"" + s_name + "\"}").body);
  EXPECT_EQ(restarted.dump(), from_hud.dump());
  EXPECT_EQ(restarted.dump(), "{\"message\":\"Container '" + s_name +
                                  "' restarted successfully.\",\"success\":true}");

  // A container the engine does not know: the error, as without --json.
  const ProgramRun unknown = studio({"restart", "--json", s_name + "-nosuch"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_TRUE(unknown.err.starts_with("Error: Failed to restart container: ")) << unknown.err;
}

TEST_F(ContainersJson, MetricsShowTheContainerAndTheEngine) {
  const ProgramRun run = studio({"metrics"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = test_support::lines_of(run.out);
  const auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(
      has("velarion_running_container_info{name=\"" + s_name + "\",image=\"" + k_image + "\"} 1"))
      << run.out;
  EXPECT_TRUE(has("velarion_container_engine_up 1")) << run.out;
  EXPECT_NE(run.out.find("\nvelarion_probe_last_duration_seconds{probe=\"containers\"} "),
            std::string::npos)
      << run.out;
}

// The engine's forwarder holds a published port from the container's start;
// `wait` returns only once the server behind it listens, and names the
// port as not ready until then.
TEST_F(ContainersJson, WaitOnAPublishedPortReturnsOnceTheServerListens) {
  const std::string name = s_name + "-late";
  const std::string port = std::to_string(test_support::listen_on({}).port);
  const auto run = docker({"run", "-d", "--name", name, "--stop-timeout", "1", "-p", port + ":8080",
                           k_image, "/bin/sh", "-c", "sleep 4; exec /bin/httpd -f -p 8080"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Removed at the end whatever happens.
  const std::unique_ptr<const std::string, void (*)(const std::string*)> removed(
      &name, [](const std::string* container) {
        (void)docker({"rm", "-f", "-t", "0", *container});
      });

  // While the server sleeps the forwarder listens, and the port is not ready.
  const ProgramRun early = studio({"wait", port, "-t", "1"});
  EXPECT_EQ(early.status, 1);
  EXPECT_TRUE(early.err.starts_with("Error: Port " + port + " is not ready after 1 second: "))
      << early.err;
  EXPECT_NE(early.err.find(" listens, but "), std::string::npos) << early.err;

  const ProgramRun ready = studio({"wait", port, "-t", "20", "--json"});
  const RecordJson holder = document_of(ready);
  EXPECT_EQ(holder["port"], std::stoi(port));
  // The server answers now: the wait did not end before it listened.
  const ProgramRun served = studio({"wait", port, "--http", "/", "-t", "5"});
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_NE(served.out.find("; GET / answered "), std::string::npos) << served.out;
}

}  // namespace
