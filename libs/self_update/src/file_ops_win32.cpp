#include "crypto.hpp"
#include "file_ops.hpp"
#include "host_inspect/win32.hpp"
#include "self_update/update.hpp"

#include <bcrypt.h>
#include <memory>
#include <set>

namespace self_update {

// The staging file's handle, opened for writing and shared with no one, and
// the record beside it, held the same way until the swap is over.
struct StagingHandle {
  host_inspect::UniqueHandle file;
  std::filesystem::path record_path{};
  host_inspect::UniqueHandle record{};
};

struct FolderLock {};

void FolderLockDeleter::operator()(FolderLock* lock) const { delete lock; }

namespace {

// A search of FindFirstFileW, closed with its owner.
struct SearchCloser {
  void operator()(HANDLE search) const { FindClose(search); }
};
using Search = std::unique_ptr<void, SearchCloser>;

// "what: the system's text for `code`".
tl::unexpected<host_inspect::Error> fail_with(std::string_view what, DWORD code) {
  return host_inspect::fail(std::string(what) + ": " + host_inspect::windows_error_message(code));
}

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

// The staging file's handle; INVALID_HANDLE_VALUE once it is closed.
HANDLE handle_of(const StagingFile& staging) {
  return staging.handle ? staging.handle->file.get() : INVALID_HANDLE_VALUE;
}

bool exists_as_file(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Every name in `directory` that matches `pattern` and is one of the
// updater's own.
std::vector<std::wstring> updater_files(const std::filesystem::path& directory,
                                        const wchar_t* pattern) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  const HANDLE first = FindFirstFileW((directory / pattern).c_str(), &found);
  if (first == INVALID_HANDLE_VALUE) {
    return names;
  }
  const Search search(first);
  do {
    const auto name = host_inspect::utf8_from_wide_strict(found.cFileName);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && name &&
        is_updater_file_name(*name)) {
      names.emplace_back(found.cFileName);
    }
  } while (FindNextFileW(search.get(), &found));
  return names;
}

// The sixteen digits of one of the updater's names.
std::wstring name_part(const std::wstring& name) { return name.substr(12, 16); }

// Whether the file at `path` is `record`'s release: its size and digest.
bool is_recorded_release(const std::filesystem::path& path, const SwapRecord& record) {
  if (!exists_as_file(path) || record.size > k_max_update_bytes) {
    return false;
  }
  const ReadOnlyFile file = open_for_reading(path);
  if (!file) {
    return false;
  }
  // One byte more than the record names, to tell a longer file.
  std::string release(static_cast<std::size_t>(record.size) + 1, '\0');
  release.resize(std::fread(release.data(), 1, release.size(), file.get()));
  return std::ferror(file.get()) == 0 && release.size() == record.size &&
         sha256_hex(release) == record.sha256;
}

// Puts the executable of one record back when a kill left it missing: the
// whole staging file when there is one, else the backup. False when another
// process holds the record (its swap is under way).
bool repair_from_record(const std::filesystem::path& directory, const std::wstring& record_name) {
  const std::filesystem::path record_path = directory / record_name;
  const host_inspect::UniqueHandle held(CreateFileW(record_path.c_str(), GENERIC_READ, 0, nullptr,
                                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!held) {
    return false;
  }
  std::string text(4096, '\0');
  DWORD read = 0;
  if (!ReadFile(held.get(), text.data(), static_cast<DWORD>(text.size()), &read, nullptr)) {
    return true;
  }
  text.resize(read);
  const auto record = parse_swap_record(text);
  if (!record) {
    return true;
  }
  const std::filesystem::path executable =
      directory / host_inspect::wide_from_utf8(record->executable_name);
  if (exists_as_file(executable)) {
    return true;
  }
  const std::filesystem::path staging =
      directory / (L".update_new_" + name_part(record_name) + L".tmp");
  const std::filesystem::path backup =
      directory / host_inspect::wide_from_utf8(record->executable_name + ".old");
  if (is_recorded_release(staging, *record)) {
    if (MoveFileExW(staging.c_str(), executable.c_str(), MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
  }
  (void)MoveFileExW(backup.c_str(), executable.c_str(), MOVEFILE_WRITE_THROUGH);
  return true;
}

// For each record in `directory` whose executable a kill left missing, puts
// the executable back.
void repair_interrupted_swaps(const std::filesystem::path& directory) {
  for (const std::wstring& name : updater_files(directory, L".update_new_*.rec")) {
    (void)repair_from_record(directory, name);
  }
}

}  // namespace

host_inspect::Result<std::filesystem::path> running_executable_path() {
  static const host_inspect::Result<std::filesystem::path> path = read_module_file_name();
  return path;
}

std::string path_text(const std::filesystem::path& path) {
  return host_inspect::utf8_from_wide(path.native());
}

ReadOnlyFile open_for_reading(const std::filesystem::path& path) {
  return ReadOnlyFile(_wfopen(path.c_str(), L"rb"));
}

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
  return host_inspect::utf8_from_wide_strict(path.filename().native());
}

std::string random_name_part() {
  unsigned char bytes[8] = {};
  // Without a generator the exclusive creation still refuses what exists.
  (void)BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return lower_hex(bytes, sizeof bytes);
}

StagingFile::StagingFile(StagingFile&& other) noexcept
    : path(std::move(other.path)), handle(std::move(other.handle)) {
  other.path.clear();
}

StagingFile::~StagingFile() {
  // An open file cannot be deleted: closed first. The record goes last, once
  // the swap is over either way.
  std::filesystem::path record;
  if (handle) {
    handle->file.reset();
    record = handle->record_path;
  }
  if (!path.empty()) {
    (void)DeleteFileW(path.c_str());
  }
  handle.reset();
  if (!record.empty()) {
    (void)DeleteFileW(record.c_str());
  }
}

void remove_stale_updater_files(const std::filesystem::path& directory) {
  repair_interrupted_swaps(directory);
  // A record that cannot be deleted is held by a swap under way: its staging
  // file, closed before the moves, stays too.
  std::set<std::wstring> held;
  for (const std::wstring& name : updater_files(directory, L".update_new_*.rec")) {
    if (!DeleteFileW((directory / name).c_str())) {
      held.insert(name_part(name));
    }
  }
  // A file that is being written, or the image of a program that still
  // runs, cannot be deleted: it stays until a later start.
  for (const std::wstring& name : updater_files(directory, L".update_*.tmp")) {
    if (held.count(name_part(name)) == 0) {
      (void)DeleteFileW((directory / name).c_str());
    }
  }
}

void repair_interrupted_update() {
  if (const auto executable = running_executable_path()) {
    remove_stale_updater_files(executable->parent_path());
  }
}

FolderLockPtr lock_folder(const std::filesystem::path& /*directory*/) {
  return FolderLockPtr(new FolderLock{});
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
      staging.handle = std::make_unique<StagingHandle>();
      staging.handle->file = host_inspect::UniqueHandle(file);
      break;
    }
    const DWORD error = GetLastError();
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == 8) {
      return fail_with("cannot create a file in " + path_text(directory), error);
    }
  }
  if (GetFileType(handle_of(staging)) != FILE_TYPE_DISK) {
    return host_inspect::fail("what was created is not a plain file");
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
      return fail_with("writing it failed", GetLastError());
    }
    bytes.remove_prefix(written);
  }
  if (!FlushFileBuffers(file)) {
    return fail_with("flushing it to the disk failed", GetLastError());
  }
  return {};
}

host_inspect::Result<void> record_staging_file(StagingFile& staging, const SwapRecord& record) {
  std::wstring name = staging.path.filename().native();
  name.replace(name.size() - 4, 4, L".rec");
  const std::filesystem::path path = staging.path.parent_path() / name;
  host_inspect::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return fail_with("cannot create its record", GetLastError());
  }
  staging.handle->record_path = path;
  staging.handle->record = std::move(file);
  const std::string text = swap_record_text(record);
  DWORD written = 0;
  if (!WriteFile(staging.handle->record.get(), text.data(), static_cast<DWORD>(text.size()),
                 &written, nullptr) ||
      written != text.size() || !FlushFileBuffers(staging.handle->record.get())) {
    return fail_with("writing its record failed", GetLastError());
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
      return fail_with("cannot move the older backup aside", GetLastError());
    }
  }
  // A running image cannot be replaced, only renamed: here the executable is
  // moved aside, and the staging file takes its name right after. A kill in
  // between leaves the record, and the next start finishes the swap.
  if (!MoveFileExW(executable.c_str(), backup.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return fail_with("cannot rename it", GetLastError());
  }
  return {};
}

host_inspect::Result<void> place_staging_file(StagingFile& staging,
                                              const std::filesystem::path& executable) {
  staging.handle->file.reset();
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
