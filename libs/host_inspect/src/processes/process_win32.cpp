#include "host_inspect/win32.hpp"
#include "processes/child_control.hpp"

#include <array>
#include <exception>
#include <mutex>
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

// Reads `pipe` until every writer has closed it. Nothing leaves here: when
// the text cannot be held, the rest is read and dropped, so that the child
// still ends, and `failed` says so.
// With `streamed`, each piece goes there instead, under `one_at_a_time`.
struct StreamedTo {
  const OutputSink* sink = nullptr;
  int stream = 1;
  std::mutex* one_at_a_time = nullptr;
};

void read_all(HANDLE pipe, std::string& sink, bool& failed, const StreamedTo& streamed) noexcept {
  std::array<char, 65536> buffer{};
  DWORD count = 0;
  while (::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr) &&
         count > 0) {
    if (failed) {
      continue;
    }
    try {
      if (streamed.sink != nullptr) {
        const std::lock_guard lock(*streamed.one_at_a_time);
        (*streamed.sink)(streamed.stream, std::string_view(buffer.data(), count));
        continue;
      }
      sink.append(buffer.data(), count);
    } catch (...) {
      failed = true;
      std::string().swap(sink);
    }
  }
}

// A job object that ends every process in it when its last handle closes,
// so that a child and all it started die with this process.
Result<UniqueHandle> make_job() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) {
    return fail_last_error("CreateJobObjectW");
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return fail_last_error("SetInformationJobObject");
  }
  return job;
}

// Lets what is still in `job` live on when the job's handle closes: a child
// that ended by itself may leave a program it started for the user (a browser).
void release_job(HANDLE job) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

// One output pipe read on a thread of its own; `done` is set when it has closed.
struct Reader {
  HANDLE pipe = nullptr;
  std::string* sink = nullptr;
  StreamedTo streamed;
  bool failed = false;
  UniqueHandle done;
  std::thread thread;
};

Result<void> start_reader(Reader& reader) {
  reader.done = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!reader.done) {
    return fail_last_error("CreateEventW");
  }
  try {
    reader.thread = std::thread([&reader] {
      read_all(reader.pipe, *reader.sink, reader.failed, reader.streamed);
      ::SetEvent(reader.done.get());
    });
  } catch (const std::exception& e) {
    return fail(std::string("cannot start a thread to read the child's output: ") + e.what());
  }
  return {};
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

ChildRun run_child(std::string_view program, std::span<const std::string> args,
                   std::chrono::milliseconds time_limit, Leftovers leftovers,
                   const OutputSink* streamed) {
  const ChildWatch watch(time_limit);
  if (watch.check() == WaitEnd::cancelled) {
    return ChildRun{fail(cancelled_message(program)), true};
  }
  const auto path = find_program(program);
  if (!path) {
    return fail(start_failure_message(program, path.error().message));
  }
  std::wstring command_line = build_command_line(*path, args);

  TRY_ASSIGN(UniqueHandle null_input, open_null_input());
  TRY_ASSIGN(Pipe out, make_output_pipe());
  TRY_ASSIGN(Pipe err, make_output_pipe());
  TRY_ASSIGN(UniqueHandle job, make_job());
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
  // The child shares this console. It starts suspended, so that it is in its
  // job before it can start anything.
  if (!::CreateProcessW(path->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
    return fail(start_failure_message(program, windows_error_message(::GetLastError())));
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle main_thread(info.hThread);
  const auto abandon = [&](Error error) -> tl::unexpected<Error> {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return tl::unexpected(std::move(error));
  };
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    return abandon(fail_last_error("AssignProcessToJobObject").value());
  }
  if (::ResumeThread(main_thread.get()) == static_cast<DWORD>(-1)) {
    return abandon(fail_last_error("ResumeThread").value());
  }
  main_thread.reset();
  // Only the child may hold the write ends, or the reads below never see the end.
  null_input.reset();
  out.write.reset();
  err.write.reset();

  // Both pipes are read at once, so that a child filling one never blocks on the other.
  CapturedOutput captured;
  std::array<Reader, 2> readers;
  readers[0].pipe = out.read.get();
  readers[0].sink = &captured.out;
  readers[1].pipe = err.read.get();
  readers[1].sink = &captured.err;
  std::mutex one_at_a_time;
  readers[0].streamed = StreamedTo{streamed, 1, &one_at_a_time};
  readers[1].streamed = StreamedTo{streamed, 2, &one_at_a_time};
  Result<void> started = start_reader(readers[0]);
  if (started) {
    started = start_reader(readers[1]);
  }

  // First the child; once it has ended by itself, what it left in its job
  // is ended too (a launcher's is let go), and then its pipes close.
  WaitEnd stopped = WaitEnd::none;
  Result<void> waited;
  if (started) {
    std::vector<HANDLE> ends{process.get()};
    bool child_ended = false;
    for (;;) {
      const DWORD result =
          ::WaitForMultipleObjects(static_cast<DWORD>(ends.size()), ends.data(), TRUE,
                                   static_cast<DWORD>(watch.next_wait().count()));
      if (result < WAIT_OBJECT_0 + ends.size()) {
        if (child_ended) {
          break;
        }
        child_ended = true;
        if (leftovers == Leftovers::live_on) {
          release_job(job.get());
          break;
        }
        ::TerminateJobObject(job.get(), 1);
        ends = {readers[0].done.get(), readers[1].done.get()};
        continue;
      }
      if (result == WAIT_FAILED) {
        waited = fail_last_error("WaitForMultipleObjects");
        break;
      }
      stopped = watch.check();
      if (stopped != WaitEnd::none) {
        break;
      }
    }
  }
  if (!started || !waited || stopped != WaitEnd::none) {
    // The child and all it started go; their pipe ends close with them.
    ::TerminateJobObject(job.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
  }
  for (Reader& reader : readers) {
    if (reader.thread.joinable()) {
      if (::WaitForSingleObject(reader.done.get(), 5000) != WAIT_OBJECT_0) {
        // A writer outside the job still holds the pipe.
        ::CancelIoEx(reader.pipe, nullptr);
      }
      reader.thread.join();
    }
  }
  if (!started) {
    return tl::unexpected(started.error());
  }
  if (!waited) {
    return tl::unexpected(waited.error());
  }
  if (stopped != WaitEnd::none) {
    return ChildRun{fail(watch.message(program, stopped)), true};
  }
  if (readers[0].failed || readers[1].failed) {
    return fail(too_large_message(program));
  }
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(process.get(), &exit_code)) {
    return fail_last_error("GetExitCodeProcess");
  }
  captured.exit_code = exit_code;
  return captured;
}

}  // namespace host_inspect
