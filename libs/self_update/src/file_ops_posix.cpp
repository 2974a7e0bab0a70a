#include "file_ops.hpp"
#include "host_inspect/text.hpp"
#include "host_inspect/unique_fd.hpp"

#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <memory>

namespace self_update {

// The staging file's descriptor, locked while the file is written.
struct StagingHandle {
  host_inspect::UniqueFd fd;
};

namespace {

using host_inspect::UniqueFd;

// A directory stream, closed with its owner.
struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

// The staging file's descriptor; -1 once it is closed.
int descriptor_of(const StagingFile& staging) {
  return staging.handle ? staging.handle->fd.get() : -1;
}

host_inspect::Result<std::filesystem::path> read_executable_link() {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = readlink("/proc/self/exe", target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
    return host_inspect::fail_call("readlink /proc/self/exe", length < 0 ? errno : ENAMETOOLONG);
  }
  target.resize(static_cast<std::size_t>(length));
  return std::filesystem::path(target);
}

// Eight random bytes as sixteen hexadecimal digits: a name nobody can guess.
std::string random_name_part() {
  unsigned char bytes[8] = {};
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;  // no generator: the exclusive creation still refuses what exists
    }
  }
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    text += k_digits[byte >> 4];
    text += k_digits[byte & 0x0F];
  }
  return text;
}

// Writes all of `bytes` to `fd`.
host_inspect::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return host_inspect::fail_call("write", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

host_inspect::Result<void> sync_directory(const std::filesystem::path& directory) {
  const UniqueFd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return host_inspect::fail_call("open", errno);
  }
  if (fsync(fd.get()) != 0) {
    return host_inspect::fail_call("fsync", errno);
  }
  return {};
}

// A copy of `from` at `to`, created exclusively, for a folder whose file
// system has no hard links.
host_inspect::Result<void> copy_executable(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
  const UniqueFd in(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) {
    return host_inspect::fail_call("open", errno);
  }
  struct stat status {};
  if (fstat(in.get(), &status) != 0) {
    return host_inspect::fail_call("fstat", errno);
  }
  UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    status.st_mode & 0777));
  if (!out) {
    return host_inspect::fail_call("open", errno);
  }
  host_inspect::Result<void> copied;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      copied = host_inspect::fail_call("read", errno);
      break;
    }
    if (got == 0) {
      break;
    }
    copied = write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(got)));
    if (!copied) {
      break;
    }
  }
  // A copy is whole only once its descriptor has closed without an error.
  if (close(out.release()) != 0 && copied) {
    copied = host_inspect::fail_call("close", errno);
  }
  if (!copied) {
    (void)unlink(to.c_str());
  }
  return copied;
}

}  // namespace

host_inspect::Result<std::filesystem::path> running_executable_path() {
  static const host_inspect::Result<std::filesystem::path> path = read_executable_link();
  return path;
}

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

StagingFile::StagingFile(StagingFile&& other) noexcept
    : path(std::move(other.path)), handle(std::move(other.handle)) {
  other.path.clear();
}

StagingFile::~StagingFile() {
  // Deleted here, before `handle` closes it: while the lock is held no other
  // process takes it for a stale one.
  if (!path.empty()) {
    (void)unlink(path.c_str());
  }
}

void remove_stale_updater_files(const std::filesystem::path& directory) {
  const DirectoryStream folder(opendir(directory.c_str()));
  if (!folder) {
    return;
  }
  while (const dirent* entry = readdir(folder.get())) {
    if (!is_updater_file_name(entry->d_name)) {
      continue;
    }
    const std::filesystem::path path = directory / entry->d_name;
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      continue;  // links, pipes and folders are no files of ours
    }
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      continue;
    }
    // A staging file that is being written is locked by its writer.
    struct stat opened {};
    if (fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
        opened.st_ino == status.st_ino && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      (void)unlink(path.c_str());
    }
  }
}

host_inspect::Result<StagingFile> create_staging_file(const std::filesystem::path& directory,
                                                      const std::filesystem::path& executable) {
  struct stat model {};
  if (stat(executable.c_str(), &model) != 0) {
    return host_inspect::fail_call("stat", errno);
  }
  StagingFile staging;
  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path path = directory / (".update_new_" + random_name_part() + ".tmp");
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      staging.path = path;
      staging.handle = std::make_unique<StagingHandle>(StagingHandle{std::move(fd)});
      break;
    }
    if (errno != EEXIST || attempt == 8) {
      return host_inspect::fail_call("open", errno);
    }
  }
  const int fd = descriptor_of(staging);
  struct stat created {};
  if (fstat(fd, &created) != 0) {
    return host_inspect::fail_call("fstat", errno);
  }
  if (!S_ISREG(created.st_mode)) {
    return host_inspect::fail("the staging file is not a plain file");
  }
  if (flock(fd, LOCK_EX) != 0) {
    return host_inspect::fail_call("flock", errno);
  }
  // The release belongs to whoever owns the program it replaces.
  if ((created.st_uid != model.st_uid || created.st_gid != model.st_gid) &&
      fchown(fd, model.st_uid, model.st_gid) != 0) {
    return host_inspect::fail_call("fchown", errno);
  }
  return staging;
}

host_inspect::Result<void> write_staging_file(StagingFile& staging, std::string_view bytes,
                                              const std::filesystem::path& executable) {
  const int fd = descriptor_of(staging);
  TRY(write_all(fd, bytes));
  struct stat model {};
  if (stat(executable.c_str(), &model) != 0) {
    return host_inspect::fail_call("stat", errno);
  }
  if (fchmod(fd, model.st_mode & 0777) != 0) {
    return host_inspect::fail_call("fchmod", errno);
  }
  if (fsync(fd) != 0) {
    return host_inspect::fail_call("fsync", errno);
  }
  return {};
}

host_inspect::Result<void> keep_backup(const std::filesystem::path& executable,
                                       const std::filesystem::path& backup) {
  (void)unlink(backup.c_str());
  if (link(executable.c_str(), backup.c_str()) == 0) {
    return {};
  }
  const int error = errno;
  if (error != EPERM && error != EXDEV && error != EMLINK && error != ENOTSUP) {
    return host_inspect::fail_call("link", error);
  }
  return copy_executable(executable, backup);
}

host_inspect::Result<void> place_staging_file(StagingFile& staging,
                                              const std::filesystem::path& executable) {
  if (rename(staging.path.c_str(), executable.c_str()) != 0) {
    return host_inspect::fail(host_inspect::system_message(errno));
  }
  staging.path.clear();
  // The new name is on the disk before the installation says it is done.
  (void)sync_directory(executable.parent_path());
  return {};
}

void restore_backup(const std::filesystem::path& /*executable*/,
                    const std::filesystem::path& backup) {
  // The executable never left its name; the backup is a second name for it.
  (void)unlink(backup.c_str());
}

}  // namespace self_update
