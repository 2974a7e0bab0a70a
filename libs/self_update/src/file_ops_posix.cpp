#include "crypto.hpp"
#include "file_ops.hpp"
#include "host_inspect/text.hpp"
#include "host_inspect/unique_fd.hpp"
#include "self_update/update.hpp"

#include <sys/file.h>
#include <sys/random.h>
#include <sys/sendfile.h>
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

// The folder's descriptor, with its exclusive flock.
struct FolderLock {
  host_inspect::UniqueFd fd;
};

void FolderLockDeleter::operator()(FolderLock* lock) const { delete lock; }

namespace {

using host_inspect::UniqueFd;

// A directory stream, closed with its owner.
struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

// "what: the system's text for `error`".
tl::unexpected<host_inspect::Error> fail_with(std::string_view what, int error) {
  return host_inspect::fail(std::string(what) + ": " + host_inspect::system_message(error));
}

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

// Writes all of `bytes` to `fd`.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void sync_directory(const std::filesystem::path& directory) {
  const UniqueFd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) {
    (void)fsync(fd.get());
  }
}

// A new file of the updater's in `directory`, named `prefix` + sixteen
// random digits + ".tmp", created exclusively (never through a link, never
// an existing file), a plain file, flocked while it is written.
host_inspect::Result<StagingFile> create_own_file(const std::filesystem::path& directory,
                                                  std::string_view prefix) {
  StagingFile file;
  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path path =
        directory / (std::string(prefix) + random_name_part() + ".tmp");
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      file.path = path;
      file.handle = std::make_unique<StagingHandle>(StagingHandle{std::move(fd)});
      break;
    }
    if (errno != EEXIST || attempt == 8) {
      return fail_with("cannot create a file in " + path_text(directory), errno);
    }
  }
  const int fd = descriptor_of(file);
  struct stat created {};
  if (fstat(fd, &created) != 0) {
    return fail_with("cannot read what was created", errno);
  }
  if (!S_ISREG(created.st_mode)) {
    return host_inspect::fail("what was created is not a plain file");
  }
  if (flock(fd, LOCK_EX) != 0) {
    return fail_with("cannot lock it", errno);
  }
  return file;
}

// Gives the open file the owner and group of `model`, unless it has them.
host_inspect::Result<void> take_owner(int fd, const struct stat& model) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    return fail_with("cannot read its owner", errno);
  }
  if ((status.st_uid != model.st_uid || status.st_gid != model.st_gid) &&
      fchown(fd, model.st_uid, model.st_gid) != 0) {
    return fail_with("cannot give it the owner and group of the executable", errno);
  }
  return {};
}

// Copies what `in` holds to `out`: by sendfile, or by reads and writes
// where the file systems do not take it.
host_inspect::Result<void> copy_contents(int in, int out) {
  constexpr std::size_t k_piece = 1 << 20;
  for (bool first = true;; first = false) {
    const ssize_t sent = sendfile(out, in, nullptr, k_piece);
    if (sent > 0) {
      continue;
    }
    if (sent == 0) {
      return {};
    }
    if (errno == EINTR) {
      continue;
    }
    if (!first || (errno != EINVAL && errno != ENOSYS)) {
      return fail_with("copying it failed", errno);
    }
    break;
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return fail_with("reading the executable failed", errno);
    }
    if (got == 0) {
      return {};
    }
    if (!write_all(out, std::string_view(buffer, static_cast<std::size_t>(got)))) {
      return fail_with("copying it failed", errno);
    }
  }
}

// A copy of `from` under `to`, without setuid, setgid or sticky bits and
// with the owner and group of `from`: written under a name of the updater's
// and renamed into place once it is whole, so that `to` is the whole copy
// or what it was before, also when the program is killed on the way.
host_inspect::Result<void> copy_executable(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
  const UniqueFd in(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) {
    return fail_with("cannot open the executable", errno);
  }
  struct stat status {};
  if (fstat(in.get(), &status) != 0) {
    return fail_with("cannot read the executable", errno);
  }
  TRY_ASSIGN(StagingFile copy, create_own_file(to.parent_path(), ".update_old_"));
  const int out = descriptor_of(copy);
  TRY(take_owner(out, status));
  TRY(copy_contents(in.get(), out));
  if (fchmod(out, status.st_mode & 0777) != 0) {
    return fail_with("cannot give it the executable's permissions", errno);
  }
  if (fsync(out) != 0) {
    return fail_with("flushing it to the disk failed", errno);
  }
  if (rename(copy.path.c_str(), to.c_str()) != 0) {
    return fail_with("cannot rename the copy", errno);
  }
  copy.path.clear();
  return {};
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
  return lower_hex(bytes, sizeof bytes);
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

ReadOnlyFile open_for_reading(const std::filesystem::path& path) {
  // "e": close-on-exec, as every descriptor of the program's.
  return ReadOnlyFile(std::fopen(path.c_str(), "rbe"));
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
    // A file of the updater's that is being written is locked by its writer.
    struct stat opened {};
    if (fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
        opened.st_ino == status.st_ino && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      (void)unlink(path.c_str());
    }
  }
}

void repair_interrupted_update() {}

FolderLockPtr lock_folder(const std::filesystem::path& directory) {
  UniqueFd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Without the lock the swap is as safe as ever; only two installations at
  // once into one folder could then meet.
  while (fd && flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  return FolderLockPtr(new FolderLock{std::move(fd)});
}

host_inspect::Result<StagingFile> create_staging_file(const std::filesystem::path& directory,
                                                      const std::filesystem::path& executable) {
  struct stat model {};
  if (stat(executable.c_str(), &model) != 0) {
    return fail_with("cannot read the executable", errno);
  }
  TRY_ASSIGN(StagingFile staging, create_own_file(directory, ".update_new_"));
  // The release belongs to whoever owns the program it replaces.
  TRY(take_owner(descriptor_of(staging), model));
  return staging;
}

host_inspect::Result<void> write_staging_file(StagingFile& staging, std::string_view bytes,
                                              const std::filesystem::path& executable) {
  const int fd = descriptor_of(staging);
  if (!write_all(fd, bytes)) {
    return fail_with("writing it failed", errno);
  }
  struct stat model {};
  if (stat(executable.c_str(), &model) != 0) {
    return fail_with("cannot read the executable", errno);
  }
  if (fchmod(fd, model.st_mode & 0777) != 0) {
    return fail_with("cannot give it the executable's permissions", errno);
  }
  if (fsync(fd) != 0) {
    return fail_with("flushing it to the disk failed", errno);
  }
  return {};
}

host_inspect::Result<void> record_staging_file(StagingFile& /*staging*/,
                                               const SwapRecord& /*record*/) {
  return {};
}

host_inspect::Result<void> keep_backup(const std::filesystem::path& executable,
                                       const std::filesystem::path& backup) {
  struct stat status {};
  if (lstat(executable.c_str(), &status) != 0) {
    return fail_with("cannot read the executable", errno);
  }
  // A second name would share the bits that let a program run as its owner.
  if ((status.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) {
    return copy_executable(executable, backup);
  }
  (void)unlink(backup.c_str());
  if (link(executable.c_str(), backup.c_str()) == 0) {
    return {};
  }
  const int error = errno;
  // No hard links here (EOPNOTSUPP is ENOTSUP on Linux).
  if (error != EPERM && error != EXDEV && error != EMLINK && error != ENOTSUP && error != ENOSYS) {
    return fail_with("cannot link it", error);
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
  sync_directory(executable.parent_path());
  return {};
}

void restore_backup(const std::filesystem::path& /*executable*/,
                    const std::filesystem::path& backup) {
  // The executable never left its name; the backup is a second name for it
  // or a copy.
  (void)unlink(backup.c_str());
}

}  // namespace self_update
