#include "stand_in_tool.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <signal.h>

extern char** environ;

namespace stand_in {

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::filesystem::path own_path() { return std::filesystem::read_symlink("/proc/self/exe"); }

void use_binary_streams() {}

void append_to_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
  }
}

bool terminate_pid(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX) &&
         ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool pid_running(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX) &&
         (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

bool start_and_leave(const std::filesystem::path& path) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  for (const int fd : {0, 1, 2}) {
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  }
  std::string program = path.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return failed == 0;
}

bool handle_is_open(std::uint64_t number) {
  return number <= static_cast<std::uint64_t>(INT_MAX) &&
         ::fcntl(static_cast<int>(number), F_GETFD) != -1;
}

}  // namespace stand_in
