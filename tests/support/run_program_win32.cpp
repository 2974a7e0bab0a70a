#include "files.hpp"
#include "host_inspect/win32.hpp"
#include "run_program.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace test_support {

namespace {

using host_inspect::UniqueHandle;
using host_inspect::wide_from_utf8;

bool same_name(std::wstring_view entry, std::wstring_view name) {
  if (entry.size() <= name.size() || entry[name.size()] != L'=') {
    return false;
  }
  return ::CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                                static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with the options' changes (names compared
// without regard to case, as Windows does), as a CreateProcessW block.
std::wstring build_environment(const RunOptions& options) {
  std::vector<std::wstring> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    entries.emplace_back(entry);
  }
  ::FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : options.env) {
    const std::wstring wide_name = wide_from_utf8(name);
    std::erase_if(entries, [&](const std::wstring& entry) { return same_name(entry, wide_name); });
    if (value) {
      entries.push_back(wide_name + L"=" + wide_from_utf8(*value));
    }
  }
  std::wstring out;
  for (const auto& entry : entries) {
    out += entry;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};

// A pipe whose `child_end` (read or write) alone can be inherited.
Pipe make_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &inheritable, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  Pipe pipe{UniqueHandle(read), UniqueHandle(write)};
  ::SetHandleInformation(child_reads ? write : read, HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

void read_all(HANDLE pipe, std::string& sink) {
  std::array<char, 65536> buffer{};
  DWORD count = 0;
  while (::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr) &&
         count > 0) {
    sink.append(buffer.data(), count);
  }
}

// read_all that counts line feeds and tells `lines_seen` once `lines` have
// come, or the pipe has ended.
void read_all_counting(HANDLE pipe, std::string& sink, std::size_t lines,
                       std::promise<void>& lines_seen) {
  std::array<char, 65536> buffer{};
  DWORD count = 0;
  bool told = false;
  while (::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr) &&
         count > 0) {
    sink.append(buffer.data(), count);
    if (!told && static_cast<std::size_t>(std::count(sink.begin(), sink.end(), '\n')) >= lines) {
      lines_seen.set_value();
      told = true;
    }
  }
  if (!told) {
    lines_seen.set_value();
  }
}

}  // namespace

ProgramRun run_program(const std::string& path, const std::vector<std::string>& args,
                       const RunOptions& options) {
  const std::wstring program = wide_from_utf8(path);
  std::wstring command_line = host_inspect::build_command_line(program, args);
  std::wstring environment = build_environment(options);

  Pipe in = make_pipe(true);
  Pipe out = make_pipe(false);
  Pipe err = make_pipe(false);
  UniqueHandle out_file;
  HANDLE child_out = out.write.get();
  if (!options.stdout_file.empty()) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    out_file.reset(::CreateFileW(options.stdout_file.wstring().c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out_file) {
      throw std::runtime_error("cannot open " + options.stdout_file.string());
    }
    child_out = out_file.get();
  }

  std::array<HANDLE, 3> inherited{in.read.get(), child_out, err.write.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), sizeof inherited, nullptr, nullptr)) {
    throw std::runtime_error("cannot build the handle list");
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.read.get();
  startup.StartupInfo.hStdOutput = child_out;
  startup.StartupInfo.hStdError = err.write.get();
  startup.lpAttributeList = attributes;
  const std::wstring cwd = options.cwd.wstring();
  PROCESS_INFORMATION info{};
  const BOOL created = ::CreateProcessW(
      program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, environment.data(),
      cwd.empty() ? nullptr : cwd.c_str(), &startup.StartupInfo, &info);
  ::DeleteProcThreadAttributeList(attributes);
  if (!created) {
    throw std::runtime_error("cannot start " + path + ": " +
                             host_inspect::windows_error_message(::GetLastError()));
  }
  UniqueHandle process(info.hProcess);
  ::CloseHandle(info.hThread);
  in.read.reset();
  out.write.reset();
  err.write.reset();
  out_file.reset();

  ProgramRun run;
  std::promise<void> lines_seen;
  std::future<void> replies = lines_seen.get_future();
  std::thread writer([&] {
    DWORD written = 0;
    std::size_t done = 0;
    while (done < options.stdin_text.size() &&
           ::WriteFile(in.write.get(), options.stdin_text.data() + done,
                       static_cast<DWORD>(options.stdin_text.size() - done), &written, nullptr)) {
      done += written;
    }
    if (options.stdin_open_until_lines > 0) {
      replies.wait();
    }
    in.write.reset();
  });
  std::thread err_reader(read_all, err.read.get(), std::ref(run.err));
  read_all_counting(out.read.get(), run.out, options.stdin_open_until_lines, lines_seen);
  err_reader.join();
  writer.join();
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  run.status = static_cast<int>(code);
  if (!options.stdout_file.empty()) {
    run.out = read_file(options.stdout_file);
  }
  return run;
}

}  // namespace test_support
