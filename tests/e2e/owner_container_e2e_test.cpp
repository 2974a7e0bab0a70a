// Ports of containers, against the real container engine (podman behind the
// `docker` shim): one a container publishes, where `find` names the
// container and `kill` stops it rather than its port forwarder; and one a
// container on the host's network holds itself, found by its cgroup, which
// `kill` stops too, restart policy and all; and, while the engine does not
// answer, that the holder's container could not be named.
#include "files.hpp"
#include "listener.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string k_engine_dir = VC_CONTAINER_ENGINE_DIR;

std::string shim_path() {
  const char* path = std::getenv("PATH");
  return k_engine_dir + ":" + (path != nullptr ? path : "");
}

test_support::ProgramRun docker(const std::vector<std::string>& args) {
  return test_support::run_program(k_engine_dir + "/docker", args);
}

bool ss_lists_listener(std::uint16_t port) {
  return !test_support::run_program("/usr/bin/ss", {"-Hltn", "sport = :" + std::to_string(port)})
              .out.empty();
}

// A container serving a port: published from its own network (`-p`), or
// on the host's network, with a restart policy unless told otherwise.
// Removed at the end whatever happens.
struct ServingContainer {
  std::string name;
  std::uint16_t port = 0;
  explicit ServingContainer(bool host_network, bool restart = true) {
    name = std::string(host_network ? "vc-owner-host-" : "vc-owner-test-") +
           std::to_string(::getpid());
    port = test_support::listen_on({}).port;
    std::vector<std::string> args{"run", "-d", "--name", name, "--stop-timeout", "1"};
    std::string inner_port = "8080";
    if (host_network) {
      args.insert(args.end(), {"--network", "host", "--restart", restart ? "always" : "no"});
      inner_port = std::to_string(port);
    } else {
      args.insert(args.end(), {"-p", std::to_string(port) + ":8080"});
    }
    args.insert(args.end(), {"localhost/vc-test:1", "/bin/httpd", "-f", "-p", inner_port});
    const auto run = docker(args);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ss_lists_listener(port) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ServingContainer(const ServingContainer&) = delete;
  ServingContainer& operator=(const ServingContainer&) = delete;
  ~ServingContainer() { (void)docker({"rm", "-f", "-t", "0", name}); }
};

TEST(ContainerPort, FindNamesTheContainerAndKillStopsItNotItsForwarder) {
  ServingContainer container(false);
  ASSERT_TRUE(ss_lists_listener(container.port));
  const std::string port = std::to_string(container.port);
  test_support::RunOptions options;
  options.env["PATH"] = shim_path();

  const auto found = test_support::run_studio({"find", port}, options);
  EXPECT_EQ(found.status, 0) << found.err;
  // Rootful podman forwards the port through conmon.
  EXPECT_NE(found.out.find("  Process Name : conmon\n"), std::string::npos) << found.out;
  const std::string id =
      docker({"inspect", "--format", "{{.ID}}", container.name}).out.substr(0, 12);
  EXPECT_NE(found.out.find("  Published by container " + container.name + " (" + id +
                           ", localhost/vc-test:1)\n"),
            std::string::npos)
      << found.out;
  EXPECT_NE(found.out.find("`docker stop " + container.name + "`"), std::string::npos);

  const auto killed = test_support::run_studio({"kill", port}, options);
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_EQ(killed.out, "\nStopped container '" + container.name + "' (" + id +
                            ", localhost/vc-test:1) publishing port " + port +
                            "; the port is free\n");
  EXPECT_FALSE(ss_lists_listener(container.port));
  EXPECT_EQ(docker({"inspect", "--format", "{{.State.Running}}", container.name}).out, "false\n");
}

TEST(ContainerPort, AHostNetworkContainerWithARestartPolicyIsFoundByItsCgroupAndStopped) {
  ServingContainer container(true);
  ASSERT_TRUE(ss_lists_listener(container.port));
  const std::string port = std::to_string(container.port);
  test_support::RunOptions options;
  options.env["PATH"] = shim_path();
  const std::string id =
      docker({"inspect", "--format", "{{.ID}}", container.name}).out.substr(0, 12);

  // httpd itself holds the port, inside the container.
  const auto found = test_support::run_studio({"find", port}, options);
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("  Process Name : busybox\n"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("  Runs in container " + container.name + " (" + id +
                           ", localhost/vc-test:1)\n"),
            std::string::npos)
      << found.out;

  const auto killed = test_support::run_studio({"kill", port}, options);
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_EQ(killed.out, "\nStopped container '" + container.name + "' (" + id +
                            ", localhost/vc-test:1) holding port " + port + "; the port is free\n");
  // The engine does not bring it back: a stop is not a crash.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(ss_lists_listener(container.port));
  EXPECT_EQ(docker({"inspect", "--format", "{{.State.Running}}", container.name}).out, "false\n");
}

#ifdef VC_TEST_SEAMS
// A `docker` that never answers and no engine socket: the holder's cgroup
// still names its container, `find` says that the engine did not name it,
// and `kill` ends the holder itself and says the same, asking the engine
// once (the test build's limit is 1 s).
TEST(ContainerPort, AHolderInsideAContainerOfASilentEngineIsSaidToBeUnnamed) {
  ServingContainer container(true, false);
  ASSERT_TRUE(ss_lists_listener(container.port));
  const std::string port = std::to_string(container.port);
  const std::string id =
      docker({"inspect", "--format", "{{.ID}}", container.name}).out.substr(0, 12);
  const auto pid = docker({"inspect", "--format", "{{.State.Pid}}", container.name}).out;
  const std::string holder = pid.substr(0, pid.find('\n'));

  const std::filesystem::path dir = test_support::make_temp_dir("vc-silent-engine");
  const std::filesystem::path runs = dir / "docker.runs";
  test_support::write_file(
      dir / "docker", "#!/bin/sh\necho \"$*\" >>'" + runs.string() + "'\nexec /bin/sleep 1000\n");
  std::filesystem::permissions(dir / "docker", std::filesystem::perms::owner_all);
  test_support::RunOptions options;
  options.env["PATH"] = dir.string() + ":/usr/bin:/bin";
  options.env["DOCKER_HOST"] = "unix://" + (dir / "no-engine.sock").string();
  options.env["VELARION_TEST_CHILD_TIME_LIMIT_MS"] = "1000";
  const std::string unnamed = "PID " + holder + " runs in container " + id +
                              " (so its cgroup says), and the container engine (docker) did not "
                              "answer within 1 s to name it";

  const auto found = test_support::run_studio({"find", port}, options);
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("  " + unnamed + "\n"), std::string::npos) << found.out;

  EXPECT_EQ(test_support::lines_of(test_support::read_file(runs)).size(), 1U);

  const auto killed = test_support::run_studio({"kill", port}, options);
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_EQ(killed.out, "\nSuccessfully killed process 'busybox' (PID " + holder +
                            ") locking port " + port + ". " + unnamed + ".\n");
  EXPECT_FALSE(ss_lists_listener(container.port));
  // One question to the engine for the kill.
  EXPECT_EQ(test_support::lines_of(test_support::read_file(runs)).size(), 2U);
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
