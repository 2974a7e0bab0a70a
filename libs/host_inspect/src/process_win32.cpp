#include "host_inspect/process.hpp"
#include "platform_win32.hpp"

#include <array>
#include <system_error>
#include <thread>
#include <vector>

namespace host_inspect {

namespace {

bool ends_with_exe(std::wstring_view name) {
  if (name.size() < 4) {
    return false;
  }
  const std::wstring_view tail = name.substr(name.size() - 4);
  return tail[0] == L'.' && (tail[1] | 0x20) == L'e' && (tail[2] | 0x20) == L'x' &&
         (tail[3] | 0x20) == L'e';
}

// "C:\dir", "C:/dir" or "\\server\share": not relative to the current directory.
bool is_absolute(std::wstring_view dir) {
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (dir.size() >= 3 && dir[1] == L':' && separator(dir[2])) {
    return true;
  }
  return dir.size() >= 2 && separator(dir[0]) && separator(dir[1]);
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The entries of a PATH value, split at semicolons outside quotes, quotes removed.
std::vector<std::wstring> path_entries(std::wstring_view path) {
  std::vector<std::wstring> entries(1);
  bool quoted = false;
  for (const wchar_t c : path) {
    if (c == L'"') {
      quoted = !quoted;
    } else if (c == L';' && !quoted) {
      entries.emplace_back();
    } else {
      entries.back() += c;
    }
  }
  return entries;
}

// The program file for a tool name. Only .exe files are run: `.exe` is added
// to a name that does not end in it, so a .bat or .cmd never starts (and
// never goes through cmd.exe). A bare name is looked for in the absolute
// entries of PATH alone, never in the current directory, which CreateProcessW
// would search first; a name with a directory part is taken as that path.
Result<std::wstring> find_program(std::string_view program) {
  std::wstring name = wide_from_utf8(program);
  if (!ends_with_exe(name)) {
    name += L".exe";
  }
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    if (is_file(name)) {
      return name;
    }
    return fail(windows_error_message(ERROR_FILE_NOT_FOUND));
  }
  for (std::wstring& dir : path_entries(environment_variable(L"PATH").value_or(L""))) {
    if (!is_absolute(dir)) {
      continue;
    }
    if (dir.back() != L'\\' && dir.back() != L'/') {
      dir += L'\\';
    }
    dir += name;
    if (is_file(dir)) {
      return dir;
    }
  }
  return fail(windows_error_message(ERROR_FILE_NOT_FOUND));
}

// The two ends of an anonymous pipe; only the child's end can be inherited.
struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};

Result<Pipe> make_output_pipe() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &inheritable, 0)) {
    return fail_last_error("CreatePipe");
  }
  Pipe pipe{UniqueHandle(read), UniqueHandle(write)};
  if (!::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0)) {
    return fail_last_error("SetHandleInformation");
  }
  return pipe;
}

Result<UniqueHandle> open_null_input() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle null(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null) {
    return fail_last_error("CreateFileW(NUL)");
  }
  return null;
}

// Reads `pipe` until every writer has closed it.
void read_all(HANDLE pipe, std::string& sink) {
  std::array<char, 65536> buffer{};
  DWORD count = 0;
  while (::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr) &&
         count > 0) {
    sink.append(buffer.data(), count);
  }
}

// A PROC_THREAD_ATTRIBUTE_HANDLE_LIST naming exactly `handles`: the child
// inherits these and no other inheritable handle of this process.
class HandleList {
 public:
  explicit HandleList(std::array<HANDLE, 3> handles) : m_handles(handles) {}
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  ~HandleList() {
    if (m_initialised) {
      ::DeleteProcThreadAttributeList(list());
    }
  }

  Result<LPPROC_THREAD_ATTRIBUTE_LIST> build() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    m_storage.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      return fail_last_error("InitializeProcThreadAttributeList");
    }
    m_initialised = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, m_handles.data(),
                                     sizeof(HANDLE) * m_handles.size(), nullptr, nullptr)) {
      return fail_last_error("UpdateProcThreadAttribute");
    }
    return list();
  }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_storage.data());
  }

  std::array<HANDLE, 3> m_handles;
  std::vector<unsigned char> m_storage;
  bool m_initialised = false;
};

}  // namespace

Result<CapturedOutput> run_captured(std::string_view program, std::span<const std::string> args) {
  // A tool that cannot be found is reported in the system's own words.
  TRY_ASSIGN(const std::wstring path, find_program(program));
  std::wstring command_line = build_command_line(path, args);

  TRY_ASSIGN(UniqueHandle null_input, open_null_input());
  TRY_ASSIGN(Pipe out, make_output_pipe());
  TRY_ASSIGN(Pipe err, make_output_pipe());
  HandleList inherited({null_input.get(), out.write.get(), err.write.get()});
  TRY_ASSIGN(const LPPROC_THREAD_ATTRIBUTE_LIST attributes, inherited.build());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = out.write.get();
  startup.StartupInfo.hStdError = err.write.get();
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  // The child shares this console; the attribute list is the only flag.
  if (!::CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                        &info)) {
    return fail(windows_error_message(::GetLastError()));
  }
  UniqueHandle process(info.hProcess);
  ::CloseHandle(info.hThread);
  // Only the child may hold the write ends, or the reads below never see the end.
  null_input.reset();
  out.write.reset();
  err.write.reset();

  // Both pipes are read at once, so that a child filling one never blocks on the other.
  CapturedOutput captured;
  try {
    std::thread err_reader(read_all, err.read.get(), std::ref(captured.err));
    read_all(out.read.get(), captured.out);
    err_reader.join();
  } catch (const std::system_error& e) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return fail(std::string("cannot start a thread to read the child's output: ") + e.what());
  }
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return fail_last_error("WaitForSingleObject");
  }
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(process.get(), &exit_code)) {
    return fail_last_error("GetExitCodeProcess");
  }
  captured.exit_code = exit_code;
  return captured;
}

}  // namespace host_inspect
