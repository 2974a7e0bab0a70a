#include "stand_in_tool.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <signal.h>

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

bool handle_is_open(std::uint64_t number) {
  return number <= static_cast<std::uint64_t>(INT_MAX) &&
         ::fcntl(static_cast<int>(number), F_GETFD) != -1;
}

}  // namespace stand_in
