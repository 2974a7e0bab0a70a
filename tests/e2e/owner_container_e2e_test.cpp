// Ports of containers, against the real container engine (podman behind the
// `docker` shim): one a container publishes, where `find` names the
// container and `kill` stops it rather than its port forwarder; and one a
// container on the host's network holds itself, found by its cgroup, which
// `kill` stops too, restart policy and all.
#include "listener.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
// on the host's network with a restart policy. Removed at the end whatever
// happens.
struct ServingContainer {
  std::string name;
  std::uint16_t port = 0;
  explicit ServingContainer(bool host_network) {
    name = std::string(host_network ? "vc-owner-host-" : "vc-owner-test-") +
           std::to_string(::getpid());
    port = test_support::listen_on({}).port;
    std::vector<std::string> args{"run", "-d", "--name", name, "--stop-timeout", "1"};
    std::string inner_port = "8080";
    if (host_network) {
      args.insert(args.end(), {"--network", "host", "--restart", "always"});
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

}  // namespace
