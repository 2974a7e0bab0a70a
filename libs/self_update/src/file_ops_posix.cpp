#include "file_ops.hpp"
#include "host_inspect/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>

namespace self_update {

namespace {

host_inspect::Result<std::filesystem::path> read_executable_link() {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = readlink("/proc/self/exe", target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
    return host_inspect::fail_call("readlink /proc/self/exe", length < 0 ? errno : ENAMETOOLONG);
  }
  target.resize(static_cast<std::size_t>(length));
  return std::filesystem::path(target);
}

}  // namespace

host_inspect::Result<std::filesystem::path> running_executable_path() {
  static const host_inspect::Result<std::filesystem::path> path = read_executable_link();
  return path;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(getpid()); }

std::string path_text(const std::filesystem::path& path) {
  return host_inspect::decode_utf8_lossy(path.native());
}

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (host_inspect::decode_utf8_lossy(name) != name) {
    return std::nullopt;
  }
  return name;
}

host_inspect::Result<void> write_file_like(const std::filesystem::path& path,
                                           std::string_view bytes,
                                           const std::filesystem::path& permissions_of) {
  struct stat model {};
  if (stat(permissions_of.c_str(), &model) != 0) {
    return host_inspect::fail_call("stat", errno);
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return host_inspect::fail_call("open", errno);
  }
  const auto failed = [fd](const char* call) {
    const int error = errno;
    close(fd);
    return host_inspect::fail_call(call, error);
  };
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failed("write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (fchmod(fd, model.st_mode & 07777) != 0) {
    return failed("fchmod");
  }
  if (fsync(fd) != 0) {
    return failed("fsync");
  }
  if (close(fd) != 0) {
    return host_inspect::fail_call("close", errno);
  }
  return {};
}

host_inspect::Result<void> rename_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    return host_inspect::fail(host_inspect::system_message(errno));
  }
  return {};
}

void remove_file(const std::filesystem::path& path) { (void)unlink(path.c_str()); }

}  // namespace self_update
