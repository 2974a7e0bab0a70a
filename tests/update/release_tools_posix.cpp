#include "files.hpp"
#include "release_tools.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <vector>

namespace update_test {

ReleaseServer::~ReleaseServer() {
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

namespace {

// Starts `args` (python3 and a script), which prints its port on its first
// line.
std::unique_ptr<ReleaseServer> start_server(std::vector<std::string> args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return nullptr;
  }
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  auto server = std::make_unique<ReleaseServer>();
  server->pid = fork();
  if (server->pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') {
    line += c;
  }
  close(out[0]);
  const int port = std::atoi(line.c_str());
  if (port <= 0 || port > 65535) {
    ADD_FAILURE() << args[1] << " did not start: '" << line << "'";
    return nullptr;
  }
  server->port = static_cast<std::uint16_t>(port);
  return server;
}

}  // namespace

std::unique_ptr<ReleaseServer> start_release_server(const fs::path& root, bool tls) {
  std::vector<std::string> args = {"python3", VC_RELEASE_SERVER, root.string()};
  if (tls) {
    args.push_back(fixture_path("tls/server.pem").string());
    args.push_back(fixture_path("tls/server.key").string());
  }
  auto server = start_server(args);
  if (server) {
    server->base =
        (tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(server->port);
  }
  return server;
}

std::unique_ptr<ReleaseServer> start_proxy_server(const fs::path& log) {
  auto server = start_server({"python3", VC_PROXY_SERVER, log.string()});
  if (server) {
    server->base = "http://127.0.0.2:" + std::to_string(server->port);
  }
  return server;
}

std::vector<std::string> requests_to(const fs::path& root) {
  std::vector<std::string> lines;
  std::ifstream log(root / ".requests");
  for (std::string line; std::getline(log, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::string sign_release(const fs::path& release, std::string_view version, std::string_view url,
                         const fs::path& key) {
  const auto run = test_support::run_program(
      VC_SIGN_RELEASE, {key.string(), release.string(), std::string(version), std::string(url)});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::string notice = run.out;
  while (!notice.empty() && notice.back() == '\n') {
    notice.pop_back();
  }
  return notice;
}

std::string sign_text(std::string_view text, const fs::path& key) {
  const TempDir dir;
  const fs::path message = dir.path / "message";
  write_file(message, text);
  const auto run = test_support::run_program(
      "/usr/bin/openssl",
      {"pkeyutl", "-sign", "-rawin", "-inkey", key.string(), "-in", message.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  std::string hex;
  for (const char byte : run.out) {
    static constexpr char k_digits[] = "0123456789abcdef";
    hex += k_digits[static_cast<unsigned char>(byte) >> 4];
    hex += k_digits[static_cast<unsigned char>(byte) & 0x0F];
  }
  EXPECT_EQ(hex.size(), 128U);
  return hex;
}

}  // namespace update_test
