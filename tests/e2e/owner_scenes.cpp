#include "owner_scenes.hpp"

#include "listener.hpp"
#include "run_program.hpp"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <thread>
#include <utility>

namespace owner_scenes {

// The holder server, copied once into a folder every user can read: a
// listener run as another user cannot reach a checkout under a private folder.
const std::string& holder_server() {
  static const std::string copy = [] {
    char folder[] = "/tmp/vc-holder-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
      return std::string(VC_FIXTURES) + "/linux/holder_server.py";
    }
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    const std::string path = std::string(folder) + "/holder_server.py";
    std::filesystem::copy_file(std::string(VC_FIXTURES) + "/linux/holder_server.py", path);
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    return path;
  }();
  return copy;
}

namespace {

// Starts `argv` with its standard output on a pipe (in a process group of
// its own with `own_group`); the first line it prints is returned (empty
// when none comes within ten seconds).
std::string spawn(const std::vector<std::string>& argv, pid_t& child, bool own_group = false) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return {};
  }
  child = ::fork();
  if (child == 0) {
    if (own_group) {
      ::setpgid(0, 0);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd ready{out[0], POLLIN, 0};
    if (::poll(&ready, 1, 200) != 1) {
      continue;
    }
    std::array<char, 256> chunk{};
    const ssize_t got = ::read(out[0], chunk.data(), chunk.size());
    if (got <= 0) {
      break;
    }
    line.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  return line;
}

// The start time of `pid` (field 22 of its stat); empty when it has none.
std::string start_time_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return {};
  }
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

// Reads "PORT PID..." into the scene.
void read_first_line(Scene& scene, const std::string& text) {
  std::istringstream line(text);
  int port = 0;
  line >> port;
  scene.port = static_cast<std::uint16_t>(port);
  for (pid_t pid = 0; line >> pid;) {
    scene.pids.push_back(pid);
    scene.starts.push_back(start_time_of(pid));
  }
}

// SIGKILL to `pid` only while it is the process that started at `start`,
// through a pidfd, so that a PID reused meanwhile is never hit.
void end_if_same(pid_t pid, const std::string& start) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    return;
  }
  if (!start.empty() && start_time_of(pid) == start) {
    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  }
  ::close(fd);
}

}  // namespace

Scene::Scene(Scene&& other) noexcept
    : leader(std::exchange(other.leader, -1)),
      pids(std::move(other.pids)),
      starts(std::move(other.starts)),
      port(other.port),
      remove(std::move(other.remove)),
      own_group(other.own_group) {}

Scene::~Scene() {
  if (own_group && leader > 0) {
    ::kill(-leader, SIGKILL);
  }
  for (std::size_t i = 0; i < pids.size(); ++i) {
    end_if_same(pids[i], i < starts.size() ? starts[i] : std::string());
  }
  if (leader > 0) {
    ::kill(leader, SIGKILL);
    ::waitpid(leader, nullptr, 0);
  }
  for (const auto& path : remove) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
}

void set_pids(Scene& scene, const std::vector<pid_t>& pids) {
  scene.pids = pids;
  scene.starts.clear();
  for (const pid_t pid : pids) {
    scene.starts.push_back(start_time_of(pid));
  }
}

Scene start_python(const std::vector<std::string>& args, const std::vector<std::string>& wrapper) {
  std::vector<std::string> argv = wrapper;
  argv.push_back("/usr/bin/python3");
  argv.push_back(holder_server());
  argv.insert(argv.end(), args.begin(), args.end());
  Scene scene;
  read_first_line(scene, spawn(argv, scene.leader));
  return scene;
}

Scene start_group(const std::vector<std::string>& argv) {
  Scene scene;
  scene.own_group = true;
  read_first_line(scene, spawn(argv, scene.leader, true));
  return scene;
}

std::string program_copy_for_everyone(Scene& scene) {
  char folder[] = "/tmp/vc-owner-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    return test_support::program_path();
  }
  scene.remove.push_back(folder);
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  const std::string program = std::string(folder) + "/velarion-container";
  std::filesystem::copy_file(test_support::program_path(), program);
  return program;
}

std::uint16_t unused_port() {
  test_support::Listener probe = test_support::listen_on({});
  return probe.port;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child = 0; in >> child;) {
    children.push_back(child);
  }
  return children;
}

bool ss_lists_listener(std::uint16_t port) {
  const auto run =
      test_support::run_program("/usr/bin/ss", {"-Hltn", "sport = :" + std::to_string(port)}, {});
  return !run.out.empty();
}

bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

bool all_ended(const std::vector<pid_t>& pids) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (std::all_of(pids.begin(), pids.end(), ended)) {
      return true;
    }
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace owner_scenes
