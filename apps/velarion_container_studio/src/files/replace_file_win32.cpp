#include "files/replace_file.hpp"
#include "host_inspect/win32.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>

namespace studio {

namespace {

using host_inspect::Result;
using host_inspect::UniqueHandle;

// "`call` failed: <the system's text>".
tl::unexpected<host_inspect::Error> failed(std::string_view call, DWORD code) {
  return host_inspect::fail(
      fmt::format("`{}` failed: {}", call, host_inspect::windows_error_message(code)));
}

// A leftover younger than this may be a file another run has just written
// and is about to rename.
constexpr std::uint64_t k_leftover_age_100ns = 2ULL * 10'000'000ULL;

struct Folder {
  std::wstring folder;  // with its trailing separator; empty for the current folder
  std::wstring name;
};

Folder split_path(std::wstring_view path) {
  const auto slash = path.find_last_of(L"/\\");
  if (slash == std::wstring_view::npos) {
    return {L"", std::wstring(path)};
  }
  return {std::wstring(path.substr(0, slash + 1)), std::wstring(path.substr(slash + 1))};
}

std::uint64_t ticks(const FILETIME& time) {
  return std::uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime;
}

// Removes what earlier runs left of their new files for `target`: only this
// program's names and only plain files. A file another run still has open
// cannot be deleted (it is opened without sharing), and one younger than
// k_leftover_age_100ns is left for its writer to rename.
void remove_leftovers(const Folder& target) {
  const std::string name = host_inspect::utf8_from_wide(target.name);
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = target.folder + L".*.tmp";
  const HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return;
  }
  FILETIME now_time{};
  ::GetSystemTimeAsFileTime(&now_time);
  const std::uint64_t now = ticks(now_time);
  do {
    const DWORD not_plain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                            FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY;
    if ((found.dwFileAttributes & not_plain) != 0 ||
        !is_temporary_file_of(host_inspect::utf8_from_wide(found.cFileName), name) ||
        now - std::min(now, ticks(found.ftLastWriteTime)) < k_leftover_age_100ns) {
      continue;
    }
    (void)::DeleteFileW((target.folder + found.cFileName).c_str());
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

Result<void> write_all(HANDLE file, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
    if (!::WriteFile(file, text.data(), chunk, &written, nullptr)) {
      return failed("WriteFile", ::GetLastError());
    }
    text.remove_prefix(written);
  }
  return {};
}

// A device or a pipe (NUL, CON, \\.\pipe\…), written as it is.
Result<void> write_in_place(const std::wstring& path, std::string_view text) {
  const UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return failed("CreateFileW", ::GetLastError());
  }
  return write_all(file.get(), text);
}

// The new file beside `target`, flushed, then moved over it.
Result<void> replace_whole(const std::wstring& target, std::string_view text) {
  const Folder parts = split_path(target);
  remove_leftovers(parts);
  const std::string name = host_inspect::utf8_from_wide(parts.name);
  std::wstring temporary;
  UniqueHandle file;
  std::random_device random;
  // Another writer's file of the same name is never touched: the name is
  // taken only if it is free, and another is tried.
  for (int attempt = 0; attempt < 8 && !file; ++attempt) {
    const std::uint64_t bits = std::uint64_t{random()} << 32 | random();
    temporary = parts.folder + host_inspect::wide_from_utf8(temporary_file_name(name, bits));
    file.reset(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file && ::GetLastError() != ERROR_FILE_EXISTS) {
      return failed("CreateFileW", ::GetLastError());
    }
  }
  if (!file) {
    return failed("CreateFileW", ERROR_FILE_EXISTS);
  }
  const auto abandon = [&](std::string_view call, DWORD code) {
    file.reset();
    ::DeleteFileW(temporary.c_str());
    return failed(call, code);
  };
  if (auto written = write_all(file.get(), text); !written) {
    file.reset();
    ::DeleteFileW(temporary.c_str());
    return written;
  }
  if (!::FlushFileBuffers(file.get())) {
    return abandon("FlushFileBuffers", ::GetLastError());
  }
  file.reset();
  if (!::MoveFileExW(temporary.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    ::DeleteFileW(temporary.c_str());
    return failed("MoveFileExW", code);
  }
  return {};
}

// The path the handle's file has once every link is followed (in the
// system's "\\?\" form, which the file functions take as it is).
std::optional<std::wstring> final_path(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length == 0) {
      return std::nullopt;
    }
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length + 1);
  }
  return std::nullopt;
}

// What `path` names, found through a handle that is closed again before
// anything is written (a file held open could not be replaced).
struct Target {
  enum class Kind { missing, device, folder, other, file } kind = Kind::missing;
  std::wstring replaced;  // for a file: the path to replace, a link's target for a link
};

Result<Target> look_at(const std::wstring& path) {
  // Opened for its attributes alone, following links; a folder needs the
  // backup flag to be opened at all.
  const UniqueHandle existing(::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!existing) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) {
      return Target{Target::Kind::missing, path};
    }
    return failed("CreateFileW", code);
  }
  const DWORD type = ::GetFileType(existing.get());
  if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
    return Target{Target::Kind::device, path};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (type != FILE_TYPE_DISK || !::GetFileInformationByHandle(existing.get(), &info)) {
    return Target{Target::Kind::other, path};
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Target{Target::Kind::folder, path};
  }
  const DWORD link = ::GetFileAttributesW(path.c_str());
  if (link != INVALID_FILE_ATTRIBUTES && (link & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link: its target is replaced, and the link stays.
    if (auto target = final_path(existing.get())) {
      return Target{Target::Kind::file, *target};
    }
    return failed("GetFinalPathNameByHandleW", ::GetLastError());
  }
  return Target{Target::Kind::file, path};
}

Result<void> write_to(const std::wstring& path, std::string_view text) {
  TRY_ASSIGN(const Target target, look_at(path));
  switch (target.kind) {
    case Target::Kind::device:
      return write_in_place(path, text);
    case Target::Kind::folder:
      return host_inspect::fail("it is a folder");
    case Target::Kind::other:
      return host_inspect::fail("it is neither a regular file, a character device nor a pipe");
    case Target::Kind::missing:
    case Target::Kind::file:
      break;
  }
  return replace_whole(target.replaced, text);
}

}  // namespace

host_inspect::Result<void> write_output_file(std::string_view path, std::string_view text) {
  if (path.empty()) {
    return host_inspect::fail("Cannot write to a file without a name");
  }
  auto written = write_to(host_inspect::wide_from_utf8(path), text);
  if (!written) {
    return host_inspect::fail(fmt::format("Cannot write {}: {}", path, written.error().message));
  }
  return {};
}

}  // namespace studio
