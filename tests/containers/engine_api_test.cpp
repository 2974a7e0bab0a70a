// The engine's API against a real engine: podman's own Docker-compatible
// service (engine-service.sh) on a socket of the test's own, named by
// DOCKER_HOST. The program's runs have no `docker` on PATH, so what they
// show came through the socket; the client's answers (the shim) are what
// they are compared with. A socket that accepts and never answers, and one
// that is missing or refuses, are the test's own.
#include "exec_posix.hpp"
#include "files.hpp"
#include "host_inspect/containers.hpp"
#include "host_inspect/process.hpp"
#include "host_inspect/text.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

namespace host_inspect {
namespace {

using test_support::lines_of;
using test_support::ProgramRun;
using test_support::RunOptions;
using Clock = std::chrono::steady_clock;

const std::string k_engine_dir = VC_CONTAINER_ENGINE_DIR;
const std::string k_image = "localhost/vc-test:1";

ProgramRun docker(std::vector<std::string> args) {
  return test_support::run_program(k_engine_dir + "/docker", args);
}

std::string numbered_lines(std::string_view prefix, int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += std::string(prefix) + " " + std::to_string(i) + "\n";
  }
  return text;
}

// A Unix socket of the test's own at `path`: listening (and never
// answering) or, after close_now(), a file that refuses connections.
struct TestSocket {
  int fd = -1;
  explicit TestSocket(const std::string& path) {
    std::filesystem::remove(path);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
  }
  ~TestSocket() { close_now(); }
  void close_now() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
};

class EngineApi : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    const std::string tag = std::to_string(::getpid());
    s_socket = k_engine_dir + "/api-" + tag + ".sock";
    const auto service = test_support::run_program(
        "/bin/bash", {VC_TESTS_DIR "/containers/engine-service.sh", k_engine_dir, s_socket});
    if (service.status != 0) {
      s_setup_error = "the API service did not start: " + service.err;
      return;
    }
    s_service_pid = std::stoi(service.out);
    ::setenv("DOCKER_HOST", ("unix://" + s_socket).c_str(), 1);
    const std::string prefix = "vc-api-" + tag;
    s_talker = prefix + "-talker";
    s_quiet = prefix + "-quiet";
    s_busy = prefix + "-busy";
    s_ticker = prefix + "-ticker";
    s_said_dir = k_engine_dir + "/said-" + tag;
    std::filesystem::create_directories(s_said_dir);
    const std::string idle = "trap \"exit 0\" TERM; while :; do sleep 0.1; done";
    const std::vector<std::vector<std::string>> runs{
        {"run", "-d", "--name", s_talker, "-p", "127.0.0.1::8080", k_image, "/bin/sh", "-c",
         "i=1; while [ $i -le 10 ]; do echo out $i; echo err $i >&2; i=$((i+1)); done; " + idle},
        {"run", "-d", "--name", s_quiet, k_image, "/bin/sh", "-c", idle},
        {"run", "-d", "--name", s_busy, "--stop-timeout", "1", k_image, "/bin/sh", "-c",
         "while :; do :; done"},
        // Quiet until a test says something (say()): prints each new text of
        // the file /w/say, which the test replaces whole.
        {"run", "-d", "--name", s_ticker, "-v", s_said_dir + ":/w", k_image, "/bin/sh", "-c",
         "trap \"exit 0\" TERM; last=; while :; do if [ -e /w/say ]; then now=$(cat /w/say); "
         "if [ \"$now\" != \"$last\" ]; then echo \"$now\"; last=$now; fi; fi; sleep 0.01; "
         "done"},
    };
    for (const auto& args : runs) {
      const auto run = docker(args);
      if (run.status != 0) {
        s_setup_error += "docker run " + args[3] + " failed: " + run.err;
        return;
      }
    }
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (docker({"logs", "--", s_talker}).err != numbered_lines("err", 10)) {
      if (Clock::now() > deadline) {
        s_setup_error += "the talker never wrote its lines";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  static void TearDownTestSuite() {
    (void)docker({"rm", "-f", "-t", "0", s_talker, s_quiet, s_busy, s_ticker});
    if (s_service_pid > 0) {
      ::kill(s_service_pid, SIGTERM);
      ::waitpid(s_service_pid, nullptr, 0);
    }
    std::filesystem::remove(s_socket);
    std::filesystem::remove_all(s_said_dir);
    ::unsetenv("DOCKER_HOST");
  }

 protected:
  void SetUp() override { ASSERT_EQ(s_setup_error, "") << "the engine's API is not usable"; }

  // The program with DOCKER_HOST naming `socket` and no `docker` on PATH.
  static ProgramRun studio(const std::vector<std::string>& args,
                           std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions options;
    options.env["PATH"] = "/usr/bin:/bin";
    options.env["DOCKER_HOST"] = "unix://" + s_socket;
    for (auto& [name, value] : env) {
      options.env[name] = value;
    }
    return test_support::run_studio(args, options);
  }

  // Has the ticker write `text` as a line of its log, soon.
  static void say(const std::string& text) {
    test_support::write_file(s_said_dir + "/say.tmp", text + "\n");
    std::filesystem::rename(s_said_dir + "/say.tmp", s_said_dir + "/say");
  }

  static inline std::string s_setup_error;
  static inline std::string s_socket;
  static inline int s_service_pid = 0;
  static inline std::string s_talker, s_quiet, s_busy, s_ticker, s_said_dir;
};

// What the client's listing says of `name`, as a record.
std::optional<ContainerSummary> client_listed(const std::string& name) {
  const auto listing =
      docker({"ps", "--format", "{{.ID}}\t{{.Image}}\t{{.Names}}\t{{.Status}}\t{{.Ports}}"});
  for (auto& container : parse_container_listing(listing.out)) {
    if (container.name == name) {
      return container;
    }
  }
  return std::nullopt;
}

TEST_F(EngineApi, ListsWhatTheClientListsWithoutStartingIt) {
  const auto containers = list_running_containers_checked();
  ASSERT_TRUE(containers) << containers.error().message;
  for (const std::string& name : {s_talker, s_quiet, s_busy}) {
    const auto listed = std::find_if(containers->begin(), containers->end(),
                                     [&](const ContainerSummary& c) { return c.name == name; });
    ASSERT_NE(listed, containers->end()) << name;
    const auto client = client_listed(name);
    ASSERT_TRUE(client) << name;
    EXPECT_EQ(listed->id, client->id);
    EXPECT_EQ(listed->image, client->image);
    EXPECT_EQ(listed->ports, client->ports);
    EXPECT_TRUE(listed->status.starts_with("Up")) << listed->status;
  }
  EXPECT_TRUE(check_docker_available());

  const auto report = studio({"containers"});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_NE(report.out.find(s_quiet + " [" + client_listed(s_quiet)->id + "] " + k_image +
                            " -> Ports: \n"),
            std::string::npos)
      << report.out;
  const auto snapshot = studio({"metrics"});
  EXPECT_NE(snapshot.out.find("velarion_container_engine_up 1\n"), std::string::npos);
}

TEST_F(EngineApi, LogsAreStandardOutputThenStandardErrorAsTheClientGivesThem) {
  EXPECT_EQ(read_container_logs(s_talker, 50),
            numbered_lines("out", 10) + "\n" + numbered_lines("err", 10));
  const auto tail7 = read_container_logs(s_talker, 7);
  ASSERT_TRUE(tail7);
  const auto client = docker({"logs", "--tail", "7", "--", s_talker});
  EXPECT_EQ(*tail7,
            client.out + (client.out.empty() || client.err.empty() ? "" : "\n") + client.err);
  EXPECT_EQ(read_container_logs(s_talker, 0), "");

  const auto report = studio({"logs", s_talker, "--tail", "3"});
  EXPECT_EQ(report.status, 0) << report.err;
  const auto three = read_container_logs(s_talker, 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(report.out, "\n--- LOGS FOR '" + s_talker + "' (TAIL 3) ---\n" + *three + "\n\n");
}

TEST_F(EngineApi, AnUnknownContainerFailsWithTheEnginesComplaint) {
  const std::string unknown = s_talker + "-nosuch";
  const auto logs = read_container_logs(unknown, 5);
  ASSERT_FALSE(logs);
  EXPECT_TRUE(logs.error().message.starts_with(
      "Failed to read container logs: Error response from daemon: "))
      << logs.error().message;
  EXPECT_NE(logs.error().message.find(unknown), std::string::npos);
  const auto restart = restart_named_container(unknown);
  ASSERT_FALSE(restart);
  EXPECT_TRUE(restart.error().message.starts_with(
      "Failed to restart container: Error response from daemon: "));
  EXPECT_TRUE(restart.error().message.ends_with("\n"));

  const auto run = studio({"logs", unknown});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: " + logs.error().message + "\n");
  // A reference is one path segment: "../" does not reach another endpoint.
  EXPECT_FALSE(read_container_logs("../../containers/" + s_talker, 5));
}

TEST_F(EngineApi, RestartAndStopAct) {
  const auto started_at = [&] {
    return docker({"inspect", "--format", "{{.State.StartedAt}}", s_quiet}).out;
  };
  const std::string before = started_at();
  EXPECT_EQ(restart_named_container(s_quiet),
            "Container '" + s_quiet + "' restarted successfully.");
  EXPECT_NE(started_at(), before);

  const auto busy = client_listed(s_busy);
  ASSERT_TRUE(busy);
  // Stop last of all in this test: the busy container is stopped and started again.
  ASSERT_TRUE(stop_container(*busy));
  EXPECT_EQ(docker({"inspect", "--format", "{{.State.Running}}", s_busy}).out, "false\n");
  EXPECT_TRUE(stop_container(*busy)) << "a stopped container stops again without complaint";
  ASSERT_EQ(docker({"start", s_busy}).status, 0);
}

TEST_F(EngineApi, FollowingGivesLinesWrittenAfterTheStartAndEndsWhenCancelled) {
  CancelFlag stop;
  std::mutex mutex;
  std::vector<std::string> lines;
  bool opened = false;
  Result<void> followed;
  std::thread follower([&] {
    const CancelScope scope(stop);
    followed = follow_container_logs(
        s_ticker, 0,
        [&] {
          const std::scoped_lock lock(mutex);
          opened = true;
        },
        [&](std::string_view line) {
          const std::scoped_lock lock(mutex);
          lines.emplace_back(line);
        });
  });
  const auto wait_for = [&](auto done) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      {
        const std::scoped_lock lock(mutex);
        if (done()) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  EXPECT_TRUE(wait_for([&] { return opened; }));
  say("first after the start");
  EXPECT_TRUE(wait_for([&] { return lines.size() >= 1; }));
  say("second after the start");
  EXPECT_TRUE(wait_for([&] { return lines.size() >= 2; }));
  const auto cancelled_at = Clock::now();
  stop.requested = true;
  follower.join();
  EXPECT_LT(Clock::now() - cancelled_at, std::chrono::seconds(1));
  EXPECT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(lines, (std::vector<std::string>{"first after the start", "second after the start"}));

  const auto unknown = follow_container_logs(
      s_ticker + "-nosuch", 0, [] {}, [](std::string_view) {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with("Failed to read container logs: "));
}

// The processes whose command line holds every one of `words`.
std::vector<pid_t> processes_running(const std::vector<std::string>& words) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::string line;
    try {
      line = test_support::read_file(entry.path() / "cmdline");
    } catch (...) {
      continue;  // ended meanwhile
    }
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (std::all_of(words.begin(), words.end(), [&](const std::string& word) {
          return line.find(word) != std::string::npos;
        })) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// Through the socket, and through the client where no socket answers:
// the title, the lines written while followed, and Ctrl-C ends it with
// status 0, leaving no client behind.
TEST_F(EngineApi, LogsFollowPrintsNewLinesUntilCtrlC) {
  struct Path {
    std::string label;
    std::string path;
    std::string docker_host;
  };
  const Path paths[] = {
      {"the socket", "/usr/bin:/bin", "unix://" + s_socket},
      {"the client", k_engine_dir + ":/usr/bin:/bin", "unix://" + k_engine_dir + "/missing.sock"},
  };
  for (const Path& each : paths) {
    SCOPED_TRACE(each.label);
    std::vector<std::string> env = test_support::environment_with(
        {{"PATH", each.path}, {"DOCKER_HOST", each.docker_host}, {"NO_COLOR", "1"}});
    std::vector<std::string> args{test_support::program_path(), "logs", s_ticker, "-f", "-t", "0"};
    auto argv = test_support::null_terminated(args);
    auto envp = test_support::null_terminated(env);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    const auto read_until = [&](const std::string& wanted) {
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (text.find(wanted) == std::string::npos && Clock::now() < deadline) {
        pollfd ready{out[0], POLLIN, 0};
        if (::poll(&ready, 1, 50) > 0) {
          char buffer[4096];
          const ssize_t got = ::read(out[0], buffer, sizeof(buffer));
          if (got <= 0) {
            break;
          }
          text.append(buffer, static_cast<std::size_t>(got));
        }
      }
      return text.find(wanted) != std::string::npos;
    };
    EXPECT_TRUE(read_until("---\n")) << text;
    // The client starts following a moment after the title.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string written = "written while followed through " + each.label;
    say(written);
    EXPECT_TRUE(read_until(written + "\n")) << text;
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    read_until("never");
    ::close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, "\n--- LOGS FOR '" + s_ticker + "' (TAIL 0) ---\n" + written + "\n\n");
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (!processes_running({"logs", "-f", s_ticker}).empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(processes_running({"logs", "-f", s_ticker}), std::vector<pid_t>{});
  }
}

TEST_F(EngineApi, ResourceUseOfABusyAndAnIdleContainer) {
  std::vector<ContainerSummary> ours;
  for (const std::string& name : {s_busy, s_quiet}) {
    const auto listed = client_listed(name);
    ASSERT_TRUE(listed) << name;
    ours.push_back(*listed);
  }
  const auto usage = read_container_usage(ours, std::chrono::milliseconds(500));
  ASSERT_EQ(usage.size(), 2U);
  EXPECT_EQ(usage[0].name, s_busy);
  EXPECT_TRUE(usage[0].cpu_known && usage[1].cpu_known);
  EXPECT_GT(usage[0].cpu_percent, 50.0);
  EXPECT_LT(usage[1].cpu_percent, 20.0);
  for (const auto& figures : usage) {
    EXPECT_GT(figures.memory_bytes, 0U) << figures.name;
    EXPECT_GE(figures.memory_limit_bytes, figures.memory_bytes) << figures.name;
  }

  const auto wide = studio({"containers", "-w"});
  ASSERT_EQ(wide.status, 0) << wide.err;
  const auto lines = lines_of(wide.out);
  const auto busy_line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with(s_busy + " [");
  });
  ASSERT_NE(busy_line, lines.end()) << wide.out;
  EXPECT_NE(busy_line->find("  CPU "), std::string::npos) << *busy_line;
  EXPECT_NE(busy_line->find("  MEM "), std::string::npos) << *busy_line;

  const auto metrics = studio({"metrics"});
  ASSERT_EQ(metrics.status, 0) << metrics.err;
  EXPECT_NE(metrics.out.find("velarion_container_cpu_seconds_total{name=\"" + s_busy + "\"} "),
            std::string::npos);
  EXPECT_NE(metrics.out.find("velarion_container_memory_bytes{name=\"" + s_quiet + "\"} "),
            std::string::npos);
}

TEST_F(EngineApi, ASocketThatNeverAnswersIsBoundedLikeAClient) {
  const std::string path = k_engine_dir + "/hung-" + std::to_string(::getpid()) + ".sock";
  TestSocket hung(path);
  const std::map<std::string, std::optional<std::string>> env{
      {"DOCKER_HOST", "unix://" + path}, {"VELARION_TEST_CHILD_TIME_LIMIT_MS", "500"}};
  const auto started = Clock::now();
  const auto containers = studio({"containers"}, env);
  EXPECT_EQ(containers.status, 1);
  EXPECT_EQ(containers.err, "Error: docker did not answer within 500 ms; it was ended\n");
  const auto logs = studio({"logs", s_talker}, env);
  EXPECT_EQ(logs.status, 1);
  EXPECT_EQ(logs.err,
            "Error: Docker logs invocation failed: docker did not answer within 500 ms; it was "
            "ended\n");
  const auto restart = studio({"restart", s_quiet}, env);
  EXPECT_EQ(restart.err,
            "Error: Docker restart failed: docker did not answer within 1 s; it was ended\n");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
}

TEST_F(EngineApi, AMissingOrRefusingSocketFallsBackToTheClient) {
  const std::string refusing = k_engine_dir + "/refusing-" + std::to_string(::getpid()) + ".sock";
  TestSocket closed(refusing);
  closed.close_now();  // the file stays, nobody listens
  RunOptions options;
  options.env["PATH"] = k_engine_dir + ":/usr/bin:/bin";
  for (const std::string& socket : {k_engine_dir + "/missing.sock", refusing}) {
    options.env["DOCKER_HOST"] = "unix://" + socket;
    const auto report = test_support::run_studio({"containers"}, options);
    EXPECT_EQ(report.status, 0) << socket << ": " << report.err;
    EXPECT_EQ(report.err, "");
    EXPECT_NE(report.out.find(s_quiet + " ["), std::string::npos) << report.out;
    // Without the client as well, the client's own failure is what is said.
    auto no_client = options;
    no_client.env["PATH"] = "/nonexistent";
    const auto failed = test_support::run_studio({"containers"}, no_client);
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(failed.err.starts_with("Error: Docker listing failed: Cannot run docker"))
        << failed.err;
  }
  std::filesystem::remove(refusing);
}

}  // namespace
}  // namespace host_inspect
