// The engine's API over a named pipe, as the Windows program speaks it: a
// pipe server of the test's own answers each request with a reply recorded
// from podman's API service (tests/fixtures/containers/engine), and the
// program lists, reads logs and falls back to the client as it does over a
// Unix socket. A pipe that accepts and never answers is bounded by the
// client's time limits.
#include "files.hpp"
#include "host_inspect/containers.hpp"
#include "host_inspect/win32.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace host_inspect {
namespace {

// A recorded reply without its '#' header lines.
std::string recorded(const std::string& name) {
  return test_support::read_fixture_body("containers/engine/" + name);
}

// Serves `\\.\pipe\NAME` on a thread of its own: each connection's request
// line picks its reply from `replies` by path (query left out); with
// `answer` false it is read and never answered.
class PipeEngine {
 public:
  PipeEngine(std::string name, std::map<std::string, std::string> replies, bool answer = true)
      : m_path(R"(\\.\pipe\)" + name), m_replies(std::move(replies)), m_answer(answer) {
    // The first instance is there before the constructor returns.
    UniqueHandle first = instance();
    m_thread = std::thread([this, first = std::move(first)]() mutable { serve(std::move(first)); });
  }
  ~PipeEngine() {
    m_stop = true;
    // A connection of our own wakes the waiting ConnectNamedPipe.
    HANDLE wake = ::CreateFileW(wide_from_utf8(m_path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (wake != INVALID_HANDLE_VALUE) {
      ::CloseHandle(wake);
    }
    m_thread.join();
  }
  std::string host() const { return "npipe:////./pipe/" + m_path.substr(9); }
  std::vector<std::string> requested() {
    const std::scoped_lock lock(m_mutex);
    std::vector<std::string> seen;
    std::swap(seen, m_requested);
    return seen;
  }

 private:
  UniqueHandle instance() const {
    return UniqueHandle(::CreateNamedPipeW(wide_from_utf8(m_path).c_str(), PIPE_ACCESS_DUPLEX,
                                           PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                           65536, 65536, 0, nullptr));
  }

  // The next instance is made before the current one is served, so that a
  // client that connects again at once always finds one.
  void serve(UniqueHandle next) {
    while (!m_stop && next) {
      if (!::ConnectNamedPipe(next.get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
        next = instance();
        continue;
      }
      UniqueHandle pipe = std::move(next);
      next = instance();
      if (m_stop) {
        return;
      }
      std::string request;
      char buffer[4096];
      DWORD got = 0;
      while (request.find("\r\n\r\n") == std::string::npos &&
             ::ReadFile(pipe.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        request.append(buffer, got);
      }
      const std::string line = request.substr(0, request.find("\r\n"));
      const std::size_t start = line.find(' ') + 1;
      const std::string target = line.substr(start, line.find(' ', start) - start);
      {
        const std::scoped_lock lock(m_mutex);
        m_requested.push_back(line.substr(0, start) + target);
      }
      if (!m_answer) {
        // Hold the connection until the client gives up.
        while (::ReadFile(pipe.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        }
        continue;
      }
      const auto reply = m_replies.find(target.substr(0, target.find('?')));
      const std::string text = reply != m_replies.end()
                                   ? reply->second
                                   : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      DWORD written = 0;
      ::WriteFile(pipe.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
      ::FlushFileBuffers(pipe.get());
      ::DisconnectNamedPipe(pipe.get());
    }
  }

  std::string m_path;
  std::map<std::string, std::string> m_replies;
  bool m_answer;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::vector<std::string> m_requested;
  std::thread m_thread;
};

std::string unique_name(const char* what) {
  return std::string("vc-engine-") + what + "-" + std::to_string(::GetCurrentProcessId());
}

// The container ID in a recorded inspect reply.
std::string recorded_id(const std::string& name) {
  const std::string reply = recorded(name);
  const std::size_t at = reply.find("\"Id\":\"") + 6;
  return reply.substr(at, reply.find('"', at) - at);
}

TEST(EnginePipe, ListsAndReadsLogsThroughThePipe) {
  const std::string talker_id = recorded_id("inspect_talker.http");
  PipeEngine engine(unique_name("recorded"),
                    {{"/_ping", recorded("ping.http")},
                     {"/v1.41/containers/json", recorded("containers.http")},
                     {"/v1.41/containers/vc-rec-talker/json", recorded("inspect_talker.http")},
                     {"/v1.41/containers/" + talker_id + "/logs", recorded("logs_talker.http")},
                     {"/v1.41/containers/vc-rec-nosuch/json", recorded("inspect_unknown.http")}});
  ::_putenv_s("DOCKER_HOST", engine.host().c_str());
  const auto containers = list_running_containers_checked();
  ASSERT_TRUE(containers) << containers.error().message;
  const auto talker =
      std::find_if(containers->begin(), containers->end(),
                   [](const ContainerSummary& c) { return c.name == "vc-rec-talker"; });
  ASSERT_NE(talker, containers->end());
  EXPECT_EQ(talker->image, "localhost/vc-test:1");
  EXPECT_EQ(talker->ports, "127.0.0.1:18931->8080/tcp");
  EXPECT_TRUE(check_docker_available());
  EXPECT_EQ(engine.requested(),
            (std::vector<std::string>{"GET /_ping", "GET /v1.41/containers/json", "GET /_ping"}));

  EXPECT_EQ(read_container_logs("vc-rec-talker", 50), "out 1\nout 2\n\nerr 1\nerr 2\n");
  (void)engine.requested();

  const auto unknown = read_container_logs("vc-rec-nosuch", 5);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with(
      "Failed to read container logs: Error response from daemon: "))
      << unknown.error().message;
  ::_putenv_s("DOCKER_HOST", "");
}

TEST(EnginePipe, TheProgramListsThroughThePipeAndFallsBackWithoutOne) {
  PipeEngine engine(
      unique_name("program"),
      {{"/_ping", recorded("ping.http")}, {"/v1.41/containers/json", recorded("containers.http")}});
  test_support::RunOptions options;
  options.env["DOCKER_HOST"] = engine.host();
  options.env["PATH"] = "C:\\windows\\system32";  // no docker: what is listed came through the pipe
  const auto listed = test_support::run_studio({"containers"}, options);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("vc-rec-talker ["), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(" localhost/vc-test:1 -> Ports: 127.0.0.1:18931->8080/tcp\n"),
            std::string::npos)
      << listed.out;

  // No pipe of that name: the client is asked, and here there is none.
  options.env["DOCKER_HOST"] = "npipe:////./pipe/" + unique_name("missing");
  const auto fallback = test_support::run_studio({"containers"}, options);
  EXPECT_EQ(fallback.status, 1);
  EXPECT_NE(fallback.err.find("Error: Docker listing failed: Cannot run docker"), std::string::npos)
      << fallback.err;
}

TEST(EnginePipe, APipeThatNeverAnswersIsBoundedLikeAClient) {
  PipeEngine engine(unique_name("hung"), {}, false);
  test_support::RunOptions options;
  options.env["DOCKER_HOST"] = engine.host();
  options.env["VELARION_TEST_CHILD_TIME_LIMIT_MS"] = "500";
  const auto started = std::chrono::steady_clock::now();
  const auto listed = test_support::run_studio({"containers"}, options);
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.err, "Error: docker did not answer within 500 ms; it was ended\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace host_inspect
