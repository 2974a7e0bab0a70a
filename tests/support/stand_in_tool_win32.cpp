#include "host_inspect/win32.hpp"
#include "stand_in_tool.hpp"

#include <cstdio>
#include <cwchar>
#include <fcntl.h>
#include <io.h>

namespace stand_in {

std::vector<std::string> arguments(int, char**) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) {
    args.push_back(host_inspect::utf8_from_wide(wide[i]));
  }
  ::LocalFree(wide);
  return args;
}

std::filesystem::path own_path() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

void use_binary_streams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void append_to_file(const std::filesystem::path& path, std::string_view text) {
  // Wine does not make FILE_APPEND_DATA writes of two processes atomic (two
  // stand-ins run side by side overwrote each other's line), so the file is
  // held alone for the write: another writer retries on the sharing
  // violation, for at most 5 s.
  for (int attempt = 0; attempt < 500; ++attempt) {
    const host_inspect::UniqueHandle file(::CreateFileW(path.wstring().c_str(), FILE_APPEND_DATA,
                                                        FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) {
      DWORD written = 0;
      ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
      return;
    }
    if (::GetLastError() != ERROR_SHARING_VIOLATION) {
      return;
    }
    ::Sleep(10);
  }
}

bool terminate_pid(std::uint32_t pid) {
  const host_inspect::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  return process && ::TerminateProcess(process.get(), 1);
}

bool pid_running(std::uint32_t pid) {
  const host_inspect::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  return process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

bool start_and_leave(const std::filesystem::path& path) {
  std::wstring command_line = L"\"" + path.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(path.wstring().c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
    return false;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return true;
}

bool handle_is_open(std::uint64_t number) {
  DWORD flags = 0;
  return ::GetHandleInformation(reinterpret_cast<HANDLE>(number), &flags) != 0;
}

}  // namespace stand_in
