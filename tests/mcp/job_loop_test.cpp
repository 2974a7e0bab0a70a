// A `docker` that never answers (a wedged daemon) against the server: what
// is asked after a hung container_logs is answered, a cancellation or the
// end of input ends the hung child, and no child outlives the server.
#include "files.hpp"
#include "mcp_child.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using mcp_test::Server;
using namespace std::chrono_literals;

constexpr std::string_view k_initialize_2025 =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
    "\n";
constexpr std::string_view k_hung_logs =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"container_logs",)"
    R"("arguments":{"id_or_name":"web"}}})"
    "\n";
constexpr std::string_view k_list_ports =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_ports"}})"
    "\n";
constexpr std::string_view k_list_tools = R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"
                                          "\n";

// Whether process `pid` has ended (gone, or a zombie no one has reaped yet).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return true;
  }
  const auto state = line.find(") ");
  return state != std::string::npos && line[state + 2] == 'Z';
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The id of a reply line, as JSON text ("3"); empty when there is none.
std::string id_of(const std::string& line) {
  const auto at = line.find(R"("id":)");
  if (at == std::string::npos) {
    return "";
  }
  const auto end = line.find_first_of(",}", at + 5);
  return line.substr(at + 5, end - at - 5);
}

class HungDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = test_support::make_temp_dir("vc-hung-docker-");
    const auto docker = m_dir / "docker";
    std::ofstream(docker) << "#!/bin/sh\necho $$ >>\"" << (m_dir / "pids").string()
                          << "\"\nexec sleep 1000\n";
    std::filesystem::permissions(docker, std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    for (const pid_t pid : pids()) {
      if (!ended(pid)) {
        kill(pid, SIGKILL);
      }
    }
    std::filesystem::remove_all(m_dir);
  }

  std::vector<std::string> env(std::string_view time_limit_ms = "") const {
    std::vector<std::string> variables{"PATH=" + m_dir.string() + ":/usr/bin:/bin"};
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer otherwise waits a second before a program with threads
    // ends, to catch races at exit.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    variables.push_back(std::string("TSAN_OPTIONS=") + (tsan != nullptr ? tsan : "") +
                        " atexit_sleep_ms=0");
#endif
    if (!time_limit_ms.empty()) {
      variables.push_back("VELARION_TEST_CHILD_TIME_LIMIT_MS=" + std::string(time_limit_ms));
    }
    return variables;
  }

  std::vector<pid_t> pids() const {
    std::ifstream in(m_dir / "pids");
    std::vector<pid_t> all;
    for (pid_t pid = 0; in >> pid;) {
      all.push_back(pid);
    }
    return all;
  }

  // The hung child once the stand-in has started, or 0 after 10 s.
  pid_t hung_child() const {
    for (int i = 0; i < 1000 && pids().empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return pids().empty() ? 0 : pids().front();
  }

  std::filesystem::path m_dir;
};

// Under the newer versions the other requests are answered while the tool
// hangs, and the end of input ends the server, and the hung child, at once.
TEST_F(HungDocker, LaterRequestsAreAnsweredAndClosingStdinEndsEverythingAtOnce) {
  Server server({"mcp"}, env());
  server.send(std::string(k_initialize_2025));
  EXPECT_EQ(id_of(server.read_line(10'000)), "1");
  server.send(std::string(k_hung_logs));
  const pid_t child = hung_child();
  ASSERT_NE(child, 0);
  server.send(std::string(k_list_ports) + std::string(k_list_tools));
  std::vector<std::string> ids{id_of(server.read_line(10'000)), id_of(server.read_line(10'000))};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "4"}));

  const auto closed = std::chrono::steady_clock::now();
  Server::close_fd(server.m_in);
  EXPECT_EQ(server.wait(5'000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s);
  EXPECT_TRUE(ends_within(child, 1s));
  EXPECT_EQ(server.read_line(1'000), "") << "no reply for the request that was ended";
  EXPECT_EQ(server.rest_of_stderr(), "");
}

// notifications/cancelled ends the running request's child; its reply is not
// sent, and the next request is answered, under every version.
TEST_F(HungDocker, CancellationEndsTheChildAndTheRequestGetsNoReply) {
  for (const bool newer : {false, true}) {
    SCOPED_TRACE(newer ? "2025-06-18" : "2024-11-05");
    Server server({"mcp"}, env());
    if (newer) {
      server.send(std::string(k_initialize_2025));
      EXPECT_EQ(id_of(server.read_line(10'000)), "1");
    }
    std::filesystem::remove(m_dir / "pids");
    server.send(std::string(k_hung_logs));
    const pid_t child = hung_child();
    ASSERT_NE(child, 0);
    server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,)"
                R"("reason":"the user gave up"}})"
                "\n");
    EXPECT_TRUE(ends_within(child, 2s));
    server.send(R"({"jsonrpc":"2.0","id":5,"method":"ping"})"
                "\n");
    EXPECT_EQ(server.read_line(10'000), R"({"id":5,"jsonrpc":"2.0","result":{}})"
                                        "\n");
    Server::close_fd(server.m_in);
    EXPECT_EQ(server.wait(5'000), 0);
    EXPECT_EQ(server.read_line(1'000), "");
  }
}

// Under 2024-11-05 replies keep request order: the hung tool holds the rest
// until the child's time limit ends it, then everything after it is
// answered, input that ended meanwhile included; a request cancelled while
// it waited its turn never runs. (The test build shortens the 30 s limit.)
TEST_F(HungDocker, InRequestOrderTheTimeLimitEndsTheHungToolAndTheRestIsAnswered) {
  Server server({"mcp"}, env("1500"));
  std::string waiting(k_hung_logs);
  waiting.replace(waiting.find(R"("id":2)"), 6, R"("id":6)");
  server.send(std::string(k_hung_logs) + std::string(k_list_ports) + std::string(k_list_tools) +
              waiting +
              R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":6}})"
              "\n");
  const pid_t child = hung_child();
  ASSERT_NE(child, 0);
  Server::close_fd(server.m_in);
  const std::string logs = server.read_line(20'000);
  EXPECT_EQ(
      logs,
      R"({"error":{"code":-32603,"message":"Container logs error: Docker logs invocation )"
      R"(failed: docker did not answer within 1500 ms; it was ended"},"id":2,"jsonrpc":"2.0"})"
      "\n");
  // Its group was sent SIGKILL before the reply; the tool, reparented once
  // its keeper died, takes a moment more to exit on a loaded machine.
  EXPECT_TRUE(ends_within(child, 1s));
  EXPECT_EQ(id_of(server.read_line(10'000)), "3");
  EXPECT_EQ(id_of(server.read_line(10'000)), "4");
  EXPECT_EQ(server.wait(5'000), 0);
  EXPECT_EQ(server.read_line(1'000), "");
  EXPECT_EQ(pids().size(), 1u) << "the cancelled request's docker never started";
}

// A server killed from outside takes its hung child with it.
TEST_F(HungDocker, KilledServerLeavesNoChild) {
#if defined(__SANITIZE_THREAD__)
  // The child's keeper ends its group from a signal handler, which
  // ThreadSanitizer holds back while the keeper waits in waitpid().
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  Server server({"mcp"}, env());
  server.send(std::string(k_hung_logs));
  const pid_t child = hung_child();
  ASSERT_NE(child, 0);
  kill(server.m_pid, SIGKILL);
  EXPECT_EQ(server.wait(5'000), 128 + SIGKILL);
  EXPECT_TRUE(ends_within(child, 2s));
}

}  // namespace
