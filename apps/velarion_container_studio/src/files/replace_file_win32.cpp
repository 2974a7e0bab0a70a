#include "files/replace_file.hpp"
#include "host_inspect/win32.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <string>

namespace studio {

namespace {

// A name for the new file in the folder of `path`: ".NAME.<random>.tmp".
std::string temporary_name(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  const std::string_view folder = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::random_device random;
  return fmt::format("{}.{}.{:08x}{:08x}.tmp", folder, name, random(), random());
}

}  // namespace

host_inspect::Result<void> replace_file_contents(std::string_view path, std::string_view text) {
  const std::wstring target = host_inspect::wide_from_utf8(path);
  const auto failed = [&](std::string_view call, DWORD code) {
    return host_inspect::fail(fmt::format("Cannot write {}: `{}` failed: {}", path, call,
                                          host_inspect::windows_error_message(code)));
  };
  std::wstring temporary;
  host_inspect::UniqueHandle file;
  // Another writer's file of the same name is never touched: the name is
  // taken only if it is free, and another is tried.
  for (int attempt = 0; attempt < 8 && !file; ++attempt) {
    temporary = host_inspect::wide_from_utf8(temporary_name(path));
    file.reset(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file && ::GetLastError() != ERROR_FILE_EXISTS) {
      return failed("CreateFileW", ::GetLastError());
    }
  }
  if (!file) {
    return failed("CreateFileW", ERROR_FILE_EXISTS);
  }
  const auto abandon = [&](std::string_view call) {
    const DWORD code = ::GetLastError();
    file.reset();
    ::DeleteFileW(temporary.c_str());
    return failed(call, code);
  };
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
    if (!::WriteFile(file.get(), text.data(), chunk, &written, nullptr)) {
      return abandon("WriteFile");
    }
    text.remove_prefix(written);
  }
  if (!::FlushFileBuffers(file.get())) {
    return abandon("FlushFileBuffers");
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

}  // namespace studio
