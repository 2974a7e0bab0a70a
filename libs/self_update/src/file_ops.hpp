// The file operations of the swap, one implementation per platform
// (file_ops_posix.cpp, file_ops_win32.cpp).
#pragma once

#include "host_inspect/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace self_update {

// The full path of this process's executable file, as it was on the first
// call: after a swap the running image is the backup file, and the system
// would name that instead of the place a later update must go to.
[[nodiscard]] host_inspect::Result<std::filesystem::path> running_executable_path();

std::uint32_t current_process_id();

// The path as UTF-8, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A file name as UTF-8; nothing when it is not valid text.
std::optional<std::string> file_name_text(const std::filesystem::path& path);

// Writes `bytes` to `path` (created, or its contents replaced) and flushes
// them to the disk; on POSIX the file gets the permission bits of
// `permissions_of`, so that a copy of an executable stays executable.
[[nodiscard]] host_inspect::Result<void> write_file_like(
    const std::filesystem::path& path, std::string_view bytes,
    const std::filesystem::path& permissions_of);

// Renames `from` to `to`, replacing a file there; the error is the system's
// own message.
[[nodiscard]] host_inspect::Result<void> rename_file(const std::filesystem::path& from,
                                                     const std::filesystem::path& to);

// Deletes a file; a failure is ignored.
void remove_file(const std::filesystem::path& path);

}  // namespace self_update
