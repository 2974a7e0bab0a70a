#include "exec_posix.hpp"
#include "files.hpp"
#include "run_program.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>

extern char** environ;

namespace test_support {

std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string::npos) {
      vars[text.substr(0, eq)] = text.substr(eq + 1);
    }
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) {
    out.push_back(name + "=" + value);
  }
  return out;
}

std::vector<char*> null_terminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& text : strings) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

ProgramRun run_program(const std::string& path, const std::vector<std::string>& args,
                       const RunOptions& options) {
  std::array<int, 2> in{}, out{}, err{};
  if (pipe2(in.data(), O_CLOEXEC) != 0 || pipe2(out.data(), O_CLOEXEC) != 0 ||
      pipe2(err.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env = environment_with(options.env);
  const std::vector<char*> envp = null_terminated(env);
  std::vector<std::string> argv_store{path};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  const std::vector<char*> argv = null_terminated(argv_store);

  int out_target = out[1];
  if (!options.stdout_file.empty()) {
    out_target = open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_target < 0) {
      throw std::runtime_error("cannot open " + options.stdout_file.string());
    }
  }
  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out_target, STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
      _exit(127);
    }
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (out_target != out[1]) {
    close(out_target);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);

  ProgramRun run;
  std::size_t written = 0;
  int in_fd = in[1];
  // With stdin_open_until_lines, a copy of the pipe's end is held open.
  int held_in = options.stdin_open_until_lines > 0 ? dup(in_fd) : -1;
  if (options.stdin_text.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int fds[2] = {out[0], err[0]};
  while (fds[0] >= 0 || fds[1] >= 0 || in_fd >= 0) {
    std::array<pollfd, 3> p{pollfd{fds[0], POLLIN, 0}, pollfd{fds[1], POLLIN, 0},
                            pollfd{in_fd, POLLOUT, 0}};
    if (poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i] >= 0 && p[i].revents != 0) {
        char buffer[65536];
        const ssize_t n = read(fds[i], buffer, sizeof buffer);
        if (n > 0) {
          (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fds[i]);
          fds[i] = -1;
        }
      }
    }
    if (in_fd >= 0 && p[2].revents != 0) {
      const ssize_t n =
          write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      }
      if (n < 0 || written == options.stdin_text.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    if (held_in >= 0 &&
        (fds[0] < 0 || static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n')) >=
                           options.stdin_open_until_lines)) {
      close(held_in);
      held_in = -1;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!options.stdout_file.empty()) {
    run.out = read_file(options.stdout_file);
  }
  return run;
}

}  // namespace test_support
