#include "files/replace_file.hpp"
#include "host_inspect/unique_fd.hpp"

#include <fmt/format.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace studio {

namespace {

using host_inspect::Result;
using host_inspect::UniqueFd;

// "`call` failed: <the system's text>".
tl::unexpected<host_inspect::Error> failed(std::string_view call, int error) {
  return host_inspect::fail(
      fmt::format("`{}` failed: {}", call, host_inspect::system_message(error)));
}

// A leftover younger than this may be a file another run has just made and
// not locked yet.
constexpr std::time_t k_leftover_age_seconds = 2;
// How many links a chain may have, as the system allows when it follows them.
constexpr int k_link_limit = 40;

struct Folder {
  std::string folder;  // with its trailing slash; empty for the current folder
  std::string name;
};

Folder split_path(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return {"", std::string(path)};
  }
  return {std::string(path.substr(0, slash + 1)), std::string(path.substr(slash + 1))};
}

// Where a chain of links that ends at nothing points: the name a shell's `>`
// would create.
Result<std::string> dangling_target(std::string path) {
  for (int hop = 0; hop < k_link_limit; ++hop) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return path;
    }
    std::string link(PATH_MAX, '\0');
    const ssize_t length = readlink(path.c_str(), link.data(), link.size());
    if (length < 0) {
      return failed("readlink", errno);
    }
    link.resize(static_cast<std::size_t>(length));
    path = link.starts_with('/') ? link : split_path(path).folder + link;
  }
  return failed("readlink", ELOOP);
}

// Removes what earlier runs left of their new files for `target`: only this
// program's names, only regular files, and only those no run holds locked
// (a writer locks its file from the moment it is made until it is renamed).
void remove_leftovers(const Folder& target) {
  const std::string folder = target.folder.empty() ? "." : target.folder;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) {
    return;
  }
  const std::time_t now = std::time(nullptr);
  while (const dirent* entry = readdir(dir.get())) {
    if (!is_temporary_file_of(entry->d_name, target.name)) {
      continue;
    }
    const int folder_fd = dirfd(dir.get());
    UniqueFd file(openat(folder_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!file || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        now - info.st_mtime < k_leftover_age_seconds || flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    (void)unlinkat(folder_fd, entry->d_name, 0);
  }
}

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failed("write", errno);
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// A device or a pipe, written as it is; nothing is created.
Result<void> write_in_place(const std::string& path, std::string_view text) {
  const UniqueFd file(open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    return failed("open", errno);
  }
  return write_all(file.get(), text);
}

// The new file beside `target`, flushed, then renamed over it while still
// locked, so that no clean-up takes it for a leftover. It gets `keep_mode`,
// the permission bits of the file it replaces, or 0644 less the umask.
Result<void> replace_whole(const std::string& target, std::string_view text,
                           std::optional<mode_t> keep_mode) {
  const Folder parts = split_path(target);
  remove_leftovers(parts);
  std::string temporary;
  UniqueFd file;
  std::random_device random;
  // Another writer's file of the same name is never touched: the name is
  // taken only if it is free, and another is tried.
  for (int attempt = 0; attempt < 8 && !file; ++attempt) {
    const std::uint64_t bits = std::uint64_t{random()} << 32 | random();
    temporary = parts.folder + temporary_file_name(parts.name, bits);
    file.reset(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file && errno != EEXIST) {
      return failed("open", errno);
    }
  }
  if (!file) {
    return failed("open", EEXIST);
  }
  const auto abandon = [&](std::string_view call, int error) {
    file.reset();
    unlink(temporary.c_str());
    return failed(call, error);
  };
  if (flock(file.get(), LOCK_EX) != 0) {
    return abandon("flock", errno);
  }
  if (keep_mode && fchmod(file.get(), *keep_mode) != 0) {
    return abandon("fchmod", errno);
  }
  if (auto written = write_all(file.get(), text); !written) {
    file.reset();
    unlink(temporary.c_str());
    return written;
  }
  if (fsync(file.get()) != 0) {
    return abandon("fsync", errno);
  }
  if (rename(temporary.c_str(), target.c_str()) != 0) {
    return abandon("rename", errno);
  }
  // After fsync a close has nothing left to lose, but a failure is still told.
  if (close(file.release()) != 0) {
    return failed("close", errno);
  }
  return {};
}

Result<void> write_to(const std::string& path, std::string_view text) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      return failed("stat", errno);
    }
    // Nothing there yet, or a link to nothing: the file is made where the
    // name (or the end of its links) points.
    TRY_ASSIGN(const std::string target, dangling_target(path));
    return replace_whole(target, text, std::nullopt);
  }
  if (S_ISDIR(info.st_mode)) {
    return host_inspect::fail("it is a folder");
  }
  if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) {
    return write_in_place(path, text);
  }
  if (!S_ISREG(info.st_mode)) {
    return host_inspect::fail("it is neither a regular file, a character device nor a FIFO");
  }
  // The bits of the file replaced, never set-user or set-group ID.
  const mode_t mode = info.st_mode & 07777 & ~mode_t{S_ISUID | S_ISGID};
  struct stat link {};
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    const std::unique_ptr<char, void (*)(void*)> real(realpath(path.c_str(), nullptr), std::free);
    if (!real) {
      return failed("realpath", errno);
    }
    return replace_whole(real.get(), text, mode);
  }
  return replace_whole(path, text, mode);
}

}  // namespace

host_inspect::Result<void> write_output_file(std::string_view path, std::string_view text) {
  if (path.empty()) {
    return host_inspect::fail("Cannot write to a file without a name");
  }
  auto written = write_to(std::string(path), text);
  if (!written) {
    return host_inspect::fail(fmt::format("Cannot write {}: {}", path, written.error().message));
  }
  return {};
}

}  // namespace studio
