#include "file_ops.hpp"
#include "platform_win32.hpp"

namespace self_update {

namespace {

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

}  // namespace

host_inspect::Result<std::filesystem::path> running_executable_path() {
  static const host_inspect::Result<std::filesystem::path> path = read_module_file_name();
  return path;
}

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

std::string path_text(const std::filesystem::path& path) {
  return host_inspect::utf8_from_wide(path.native());
}

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
  return host_inspect::utf8_from_wide_strict(path.filename().native());
}

host_inspect::Result<void> write_file_like(const std::filesystem::path& path,
                                           std::string_view bytes,
                                           const std::filesystem::path& /*permissions_of*/) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return host_inspect::fail_last_error("CreateFileW");
  }
  const auto failed = [file](const char* call) {
    const DWORD error = GetLastError();
    CloseHandle(file);
    return host_inspect::fail_windows_call(call, error);
  };
  while (!bytes.empty()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), piece, &written, nullptr)) {
      return failed("WriteFile");
    }
    bytes.remove_prefix(written);
  }
  if (!FlushFileBuffers(file)) {
    return failed("FlushFileBuffers");
  }
  if (!CloseHandle(file)) {
    return host_inspect::fail_last_error("CloseHandle");
  }
  return {};
}

host_inspect::Result<void> rename_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return host_inspect::fail(host_inspect::windows_error_message(GetLastError()));
  }
  return {};
}

void remove_file(const std::filesystem::path& path) { (void)DeleteFileW(path.c_str()); }

}  // namespace self_update
