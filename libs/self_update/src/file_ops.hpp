// The file operations of the swap, one implementation per platform
// (file_ops_posix.cpp, file_ops_win32.cpp).
#pragma once

#include "host_inspect/error.hpp"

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

// Whether `name` is one the updater gives its own files beside the
// executable: ".update_new_*.tmp" (staging files) and ".update_old_*.tmp"
// (on Windows, running images moved out of the backup's way).
bool is_updater_file_name(std::string_view name);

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

// Deletes the updater's files in `directory` that no process is writing:
// what a killed or failed installation left. Failures are ignored.
void remove_stale_updater_files(const std::filesystem::path& directory);

// Creates a staging file under a random name in `directory`, exclusively
// (never through a link, never an existing file), with the owner and group of
// `executable` on POSIX.
[[nodiscard]] host_inspect::Result<StagingFile> create_staging_file(
    const std::filesystem::path& directory, const std::filesystem::path& executable);

// Writes all `bytes` and flushes them to the disk; on POSIX the file then gets
// the permission bits of `executable`, without setuid, setgid or sticky bits.
[[nodiscard]] host_inspect::Result<void> write_staging_file(
    StagingFile& staging, std::string_view bytes, const std::filesystem::path& executable);

// Keeps the executable's present file under `backup`, an older backup (on
// Windows, the running image) put out of the way first. On POSIX the
// executable keeps its name (a hard link, or a copy); on Windows it is renamed.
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
