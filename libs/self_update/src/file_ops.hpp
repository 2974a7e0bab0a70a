// The file operations of the swap, one implementation per platform
// (file_ops_posix.cpp, file_ops_win32.cpp).
#pragma once

#include "host_inspect/error.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace self_update {

// The full path of this process's executable file, as it was on the first
// call: after a swap the running image is the backup file, and the system
// would name that instead of the place a later update must go to.
[[nodiscard]] host_inspect::Result<std::filesystem::path> running_executable_path();

// The path as UTF-8, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A file name as UTF-8; nothing when it is not valid text.
std::optional<std::string> file_name_text(const std::filesystem::path& path);

// A file open for reading its bytes (C's stdio, which costs the program no
// stream library), closed with its owner; empty when it cannot be opened.
struct FileCloser {
  void operator()(std::FILE* file) const { (void)std::fclose(file); }
};
using ReadOnlyFile = std::unique_ptr<std::FILE, FileCloser>;
ReadOnlyFile open_for_reading(const std::filesystem::path& path);

// Whether `name` is exactly one the updater gives its own files beside the
// executable, with sixteen lower-case hexadecimal digits of its own:
// ".update_new_<hex>.tmp" (a staging file), ".update_new_<hex>.rec" (its
// record, on Windows) and ".update_old_<hex>.tmp" (a backup being copied;
// on Windows, a running image moved out of the backup's way).
bool is_updater_file_name(std::string_view name);

// Sixteen random lower-case hexadecimal digits, for a new file of the updater.
std::string random_name_part();

// The open file of a staging file, defined by each platform: a
// host_inspect::UniqueFd on POSIX, a host_inspect::UniqueHandle on Windows.
struct StagingHandle;

// A new file of the updater, open for writing. Closed (and, unless it was
// put in place, deleted) with its owner.
struct StagingFile {
  std::filesystem::path path;
  std::unique_ptr<StagingHandle> handle;  // nothing once closed
  StagingFile() = default;
  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&&) = delete;
  ~StagingFile();
};

// Deletes the updater's files in `directory` that no process holds: what a
// killed or failed installation left. On Windows it first finishes or undoes
// a swap that was cut short between its two moves: for each record that no
// process holds and whose executable is missing, it puts the staging file in
// its place when it is whole (the record's size and digest), otherwise moves
// the backup back. Failures are ignored.
void remove_stale_updater_files(const std::filesystem::path& directory);

// Held while the file at the executable's path is checked and replaced, so
// that another process's installation into the folder waits its turn (an
// exclusive flock on the folder on POSIX; nothing on Windows).
struct FolderLock;
struct FolderLockDeleter {
  void operator()(FolderLock* lock) const;
};
using FolderLockPtr = std::unique_ptr<FolderLock, FolderLockDeleter>;
FolderLockPtr lock_folder(const std::filesystem::path& directory);

// Creates a staging file under a random name in `directory`, exclusively
// (never through a link, never an existing file), with the owner and group of
// `executable` on POSIX. Errors name the step and the system's reason.
[[nodiscard]] host_inspect::Result<StagingFile> create_staging_file(
    const std::filesystem::path& directory, const std::filesystem::path& executable);

// Writes all `bytes` and flushes them to the disk; on POSIX the file then gets
// the permission bits of `executable`, without setuid, setgid or sticky bits.
[[nodiscard]] host_inspect::Result<void> write_staging_file(
    StagingFile& staging, std::string_view bytes, const std::filesystem::path& executable);

// What the record beside a staging file says: the executable it is for (its
// file name), the version and digest of the release, and its size.
struct SwapRecord {
  std::string executable_name;
  std::string version;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
};

// The record's text, and the record from its text.
std::string swap_record_text(const SwapRecord& record);
std::optional<SwapRecord> parse_swap_record(std::string_view text);

// On Windows, writes the record of the whole staging file beside it and
// holds it open until the staging file is closed: a start that finds the
// executable missing then knows what to put back. Nothing on POSIX.
[[nodiscard]] host_inspect::Result<void> record_staging_file(StagingFile& staging,
                                                             const SwapRecord& record);

// Keeps the executable's present file under `backup`, an older backup (on
// Windows, the running image) put out of the way first. On POSIX the
// executable keeps its name: a hard link, or a copy made under a name of the
// updater's and renamed into place whole, where the file system has no hard
// links or the executable has setuid, setgid or sticky bits (which the copy
// never has); on Windows it is renamed. The error gives the system's reason.
[[nodiscard]] host_inspect::Result<void> keep_backup(const std::filesystem::path& executable,
                                                     const std::filesystem::path& backup);

// Renames the staging file over the executable in one step and makes the
// change durable; the error is the system's own message.
[[nodiscard]] host_inspect::Result<void> place_staging_file(
    StagingFile& staging, const std::filesystem::path& executable);

// Undoes keep_backup after place_staging_file failed: the executable's file
// is under its name again and no backup is left; failures are ignored.
void restore_backup(const std::filesystem::path& executable, const std::filesystem::path& backup);

}  // namespace self_update
