#include "hud_process.hpp"

#include "exec_posix.hpp"
#include "files.hpp"
#include "run_program.hpp"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <thread>

namespace hud_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// This process's environment with the colour switches cleared, then `env` applied.
std::vector<std::string> environment(const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::optional<std::string>> changes{
      {"NO_COLOR", std::nullopt}, {"CLICOLOR", std::nullopt}, {"CLICOLOR_FORCE", std::nullopt}};
  for (const auto& [name, value] : env) {
    changes[name] = value;
  }
  return test_support::environment_with(changes);
}

// The port in "… Web HUD Live: ESC[1;36mhttp://127.0.0.1:PORT ESC[0m".
std::uint16_t announced_port(const std::string& out) {
  const std::string marker = "Web HUD Live: \x1b[1;36mhttp://127.0.0.1:";
  const auto at = out.find(marker);
  if (at == std::string::npos) {
    return 0;
  }
  const auto end = out.find("\x1b[0m\n", at);
  if (end == std::string::npos) {
    return 0;
  }
  const auto start = at + marker.size();
  return static_cast<std::uint16_t>(std::stoul(out.substr(start, end - start)));
}

}  // namespace

HudProcess::~HudProcess() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

std::string HudProcess::out() const { return test_support::read_file(dir / "out"); }
std::string HudProcess::err() const { return test_support::read_file(dir / "err"); }

bool HudProcess::running() const {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

std::unique_ptr<HudProcess> start_hud(
    const std::vector<std::string>& args,
    const std::map<std::string, std::optional<std::string>>& env) {
  return start_program(test_support::program_path(), args, env);
}

std::unique_ptr<HudProcess> start_program(
    const std::string& program, const std::vector<std::string>& args,
    const std::map<std::string, std::optional<std::string>>& env, std::chrono::seconds wait) {
  auto hud = std::make_unique<HudProcess>();
  std::string pattern = (fs::temp_directory_path() / "vc-hud-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  hud->dir = pattern;
  std::vector<std::string> env_store = environment(env);
  const std::vector<char*> envp = test_support::null_terminated(env_store);
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  const std::vector<char*> argv = test_support::null_terminated(argv_store);
  const std::string out_path = (hud->dir / "out").string();
  const std::string err_path = (hud->dir / "err").string();

  hud->pid = ::fork();
  if (hud->pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (hud->pid == 0) {
    // A test process that dies (a sanitizer's report ends it at once) takes
    // its server along.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  const auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline) {
    if ((hud->port = announced_port(hud->out())) != 0) {
      return hud;
    }
    int status = 0;
    if (::waitpid(hud->pid, &status, WNOHANG) == hud->pid) {
      hud->pid = -1;  // ended: out() and err() say why
      return hud;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return hud;
}

std::string exchange(std::uint16_t port, const std::vector<std::string>& pieces,
                     std::chrono::milliseconds pause, std::chrono::seconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const std::string why = std::strerror(errno);
    if (fd >= 0) {
      ::close(fd);
    }
    throw std::runtime_error("connect failed: " + why);
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) {
      std::this_thread::sleep_for(pause);
    }
    // The reply may come (and the server close) before every piece is sent.
    (void)::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
  }
  std::string received;
  const auto deadline = Clock::now() + limit;
  char buffer[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      break;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      break;
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return received;
}

HttpReply parse_reply(const std::string& bytes) {
  HttpReply reply;
  const auto blank = bytes.find("\r\n\r\n");
  if (blank == std::string::npos) {
    return reply;
  }
  const auto lines = test_support::lines_of(bytes.substr(0, blank + 2));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (i == 0) {
      reply.status_line = line;
    } else if (!line.empty()) {
      reply.headers.push_back(line);
    }
  }
  reply.body = bytes.substr(blank + 4);
  for (const auto& header : reply.headers) {
    if (header.starts_with("Content-Length: ")) {
      reply.complete = std::stoul(header.substr(16)) == reply.body.size();
    }
  }
  return reply;
}

HttpReply get(std::uint16_t port, const std::string& path) {
  return parse_reply(exchange(
      port, {"GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"}));
}

HttpReply post(std::uint16_t port, const std::string& path, const std::string& body,
               const std::string& extra_headers) {
  return parse_reply(exchange(
      port, {"POST " + path + " HTTP/1.1\r\nContent-Type: application/json\r\n" + extra_headers +
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body}));
}

std::vector<std::string> fixed_headers(const std::string& content_type, std::size_t length,
                                       std::uint16_t port) {
  return {"Content-Type: " + content_type,
          "Content-Length: " + std::to_string(length),
          "Access-Control-Allow-Origin: http://localhost:" + std::to_string(port),
          "Access-Control-Allow-Methods: GET, POST, OPTIONS",
          "Access-Control-Allow-Headers: Content-Type, Authorization",
          "Connection: close",
          "X-Frame-Options: DENY",
          "Content-Security-Policy: frame-ancestors 'none'"};
}

}  // namespace hud_test
