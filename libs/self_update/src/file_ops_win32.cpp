#include "file_ops.hpp"
#include "host_inspect/win32.hpp"

#include <bcrypt.h>
#include <memory>

namespace self_update {

// The staging file's handle, opened for writing and shared with no one.
struct StagingHandle {
  host_inspect::UniqueHandle file;
};

namespace {

// A search of FindFirstFileW, closed with its owner.
struct SearchCloser {
  void operator()(HANDLE search) const { FindClose(search); }
};
using Search = std::unique_ptr<void, SearchCloser>;

host_inspect::Result<std::filesystem::path> read_module_file_name() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0) {
      return host_inspect::fail_last_error("GetModuleFileNameW");
    }
    if (length < name.size()) {
      name.resize(length);
      return std::filesystem::path(name);
    }
    name.resize(name.size() * 2);
  }
}

// Eight random bytes as sixteen hexadecimal digits: a name nobody can guess.
std::string random_name_part() {
  unsigned char bytes[8] = {};
  // Without a generator the exclusive creation still refuses what exists.
  (void)BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    text += k_digits[byte >> 4];
    text += k_digits[byte & 0x0F];
  }
  return text;
}

// The staging file's handle; INVALID_HANDLE_VALUE once it is closed.
HANDLE handle_of(const StagingFile& staging) {
  return staging.handle ? staging.handle->file.get() : INVALID_HANDLE_VALUE;
}

bool exists_as_file(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

host_inspect::Result<std::filesystem::path> running_executable_path() {
  static const host_inspect::Result<std::filesystem::path> path = read_module_file_name();
  return path;
}

std::string path_text(const std::filesystem::path& path) {
  return host_inspect::utf8_from_wide(path.native());
}

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
  return host_inspect::utf8_from_wide_strict(path.filename().native());
}

StagingFile::StagingFile(StagingFile&& other) noexcept
    : path(std::move(other.path)), handle(std::move(other.handle)) {
  other.path.clear();
}

StagingFile::~StagingFile() {
  // An open file cannot be deleted: closed first.
  handle.reset();
  if (!path.empty()) {
    (void)DeleteFileW(path.c_str());
  }
}

void remove_stale_updater_files(const std::filesystem::path& directory) {
  WIN32_FIND_DATAW found{};
  const HANDLE first = FindFirstFileW((directory / L".update_*.tmp").c_str(), &found);
  if (first == INVALID_HANDLE_VALUE) {
    return;
  }
  const Search search(first);
  do {
    const auto name = host_inspect::utf8_from_wide_strict(found.cFileName);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && name &&
        is_updater_file_name(*name)) {
      // A file that is being written, or the image of a program that still
      // runs, cannot be deleted: it stays until a later start.
      (void)DeleteFileW((directory / found.cFileName).c_str());
    }
  } while (FindNextFileW(search.get(), &found));
}

host_inspect::Result<StagingFile> create_staging_file(const std::filesystem::path& directory,
                                                      const std::filesystem::path& /*executable*/) {
  StagingFile staging;
  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path path =
        directory / std::filesystem::path(".update_new_" + random_name_part() + ".tmp");
    // CREATE_NEW: never an existing file, link or reparse point.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      staging.path = path;
      staging.handle =
          std::make_unique<StagingHandle>(StagingHandle{host_inspect::UniqueHandle(file)});
      break;
    }
    const DWORD error = GetLastError();
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == 8) {
      return host_inspect::fail_windows_call("CreateFileW", error);
    }
  }
  if (GetFileType(handle_of(staging)) != FILE_TYPE_DISK) {
    return host_inspect::fail("the staging file is not a plain file");
  }
  return staging;
}

host_inspect::Result<void> write_staging_file(StagingFile& staging, std::string_view bytes,
                                              const std::filesystem::path& /*executable*/) {
  const HANDLE file = handle_of(staging);
  while (!bytes.empty()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), piece, &written, nullptr)) {
      return host_inspect::fail_last_error("WriteFile");
    }
    bytes.remove_prefix(written);
  }
  if (!FlushFileBuffers(file)) {
    return host_inspect::fail_last_error("FlushFileBuffers");
  }
  return {};
}

host_inspect::Result<void> keep_backup(const std::filesystem::path& executable,
                                       const std::filesystem::path& backup) {
  (void)DeleteFileW(backup.c_str());
  if (exists_as_file(backup)) {
    // The image of a running program (this one, after an earlier update in
    // this run) cannot be deleted, only renamed: it goes under a name of its
    // own, deleted at a later start once nothing runs it.
    const std::filesystem::path retired =
        executable.parent_path() /
        std::filesystem::path(".update_old_" + random_name_part() + ".tmp");
    if (!MoveFileExW(backup.c_str(), retired.c_str(), MOVEFILE_WRITE_THROUGH)) {
      return host_inspect::fail_last_error("MoveFileExW");
    }
  }
  // A running image cannot be replaced, only renamed: here the executable is
  // moved aside, and the staging file takes its name right after.
  if (!MoveFileExW(executable.c_str(), backup.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return host_inspect::fail_last_error("MoveFileExW");
  }
  return {};
}

host_inspect::Result<void> place_staging_file(StagingFile& staging,
                                              const std::filesystem::path& executable) {
  staging.handle.reset();
  if (!MoveFileExW(staging.path.c_str(), executable.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return host_inspect::fail(host_inspect::windows_error_message(GetLastError()));
  }
  staging.path.clear();
  return {};
}

void restore_backup(const std::filesystem::path& executable, const std::filesystem::path& backup) {
  (void)MoveFileExW(backup.c_str(), executable.c_str(), MOVEFILE_WRITE_THROUGH);
}

}  // namespace self_update
