// The engine's named pipe (\\.\pipe\docker_engine), opened for overlapped
// I/O so that every wait looks at the deadline and the cancel flags between
// slices; an operation that must end is cancelled and waited for.
#include "containers/engine_transport.hpp"
#include "host_inspect/win32.hpp"

namespace host_inspect {

// The one event serves reads and writes alike, so only one operation may be under way on a
// connection at a time.
struct EngineConnection {
  UniqueHandle pipe;
  UniqueHandle event;
};

// Destroying the two UniqueHandle members closes the event and the pipe.
void EngineConnectionDeleter::operator()(EngineConnection* connection) const { delete connection; }

namespace {

EngineError broken(std::string_view what, DWORD code) {
  return EngineError{EngineFault::broken, std::string(what) + ": " + windows_error_message(code)};
}

// Waits for the overlapped operation to end; the bytes it moved, 0 for a
// pipe whose other end closed, or why not.
EngineResult<std::size_t> finish_overlapped(EngineConnection& connection, OVERLAPPED& overlapped,
                                            const EngineDeadline& deadline, std::string_view what) {
  for (;;) {
    const DWORD waited = ::WaitForSingleObject(connection.event.get(),
                                               static_cast<DWORD>(deadline.next_wait().count()));
    // Completion is tested before the deadline, so an operation that ended within the slice counts
    // even if the time ran out meanwhile.
    if (waited == WAIT_OBJECT_0) {
      break;
    }
    if (const WaitEnd why = deadline.check(); why != WaitEnd::none) {
      ::CancelIoEx(connection.pipe.get(), &overlapped);
      // Cancelling is only a request. The TRUE below waits until the system has let go of the
      // OVERLAPPED and the data buffer; returning sooner would let it write into memory the
      // callers have already given up.
      DWORD ignored = 0;
      ::GetOverlappedResult(connection.pipe.get(), &overlapped, &ignored, TRUE);
      return tl::unexpected(deadline_error(deadline, why));
    }
  }
  DWORD moved = 0;
  // No wait is needed here (FALSE), as the event has already been signalled.
  if (!::GetOverlappedResult(connection.pipe.get(), &overlapped, &moved, FALSE)) {
    const DWORD code = ::GetLastError();
    // 0 reads as the end of the reply in read_engine, while write_engine turns it into an error.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) {
      return std::size_t{0};
    }
    // A message longer than the buffer still delivered `moved` valid bytes; the rest comes with
    // the next read.
    if (code != ERROR_MORE_DATA) {
      return tl::unexpected(broken(what, code));
    }
  }
  return static_cast<std::size_t>(moved);
}

}  // namespace

EngineResult<EngineStream> connect_engine(const std::string& path, const EngineDeadline& deadline) {
  const std::wstring wide = wide_from_utf8(path);
  for (;;) {
    // Without FILE_FLAG_OVERLAPPED, reads and writes would block in the call itself, out of reach
    // of the deadline and the cancel flags.
    HANDLE pipe = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      // A manual-reset event (TRUE) stays signalled after a wait, which is why each read and write
      // resets it before it starts.
      UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!event) {
        ::CloseHandle(pipe);
        return tl::unexpected(broken("Cannot make an event for the engine", ::GetLastError()));
      }
      return EngineStream(new EngineConnection{UniqueHandle(pipe), std::move(event)});
    }
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
        code == ERROR_ACCESS_DENIED) {
      // Nobody serves there: the client answers instead.
      return tl::unexpected(EngineError{EngineFault::unreachable, windows_error_message(code)});
    }
    // Only a busy pipe is worth another try; other errors end the attempt at once.
    if (code != ERROR_PIPE_BUSY) {
      return tl::unexpected(broken("Cannot connect to the engine at " + path, code));
    }
    // Every instance is busy: wait a little for one to be free.
    if (const WaitEnd why = deadline.check(); why != WaitEnd::none) {
      return tl::unexpected(deadline_error(deadline, why));
    }
    ::WaitNamedPipeW(wide.c_str(), static_cast<DWORD>(deadline.next_wait().count()) + 1);
  }
}

EngineResult<void> write_engine(EngineConnection& connection, std::string_view bytes,
                                const EngineDeadline& deadline) {
  while (!bytes.empty()) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = connection.event.get();
    ::ResetEvent(connection.event.get());
    // Caps one write at 1 MiB, so that the size fits a DWORD whatever the length of `bytes`; 3 MiB
    // take at least three turns.
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    // Success at once and ERROR_IO_PENDING both go on to finish_overlapped, which gets the byte
    // count from the OVERLAPPED; that is why the count argument is null.
    if (!::WriteFile(connection.pipe.get(), bytes.data(), size, nullptr, &overlapped) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      return tl::unexpected(broken("Cannot write to the engine", ::GetLastError()));
    }
    const auto written =
        finish_overlapped(connection, overlapped, deadline, "Cannot write to the engine");
    if (!written) {
      return tl::unexpected(written.error());
    }
    // Without this test a closed pipe would leave `bytes` as it is and the loop would not end.
    if (*written == 0) {
      return tl::unexpected(broken("Cannot write to the engine", ERROR_BROKEN_PIPE));
    }
    bytes.remove_prefix(*written);
  }
  return {};
}

EngineResult<std::size_t> read_engine(EngineConnection& connection, std::span<char> buffer,
                                      const EngineDeadline& deadline) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = connection.event.get();
  ::ResetEvent(connection.event.get());
  // Larger buffers are filled only in part, which the caller sees from the returned count.
  const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1 << 20));
  if (!::ReadFile(connection.pipe.get(), buffer.data(), size, nullptr, &overlapped)) {
    const DWORD code = ::GetLastError();
    // The engine's closing can show up here at once or later in finish_overlapped; both report it
    // as 0 bytes.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) {
      return std::size_t{0};
    }
    // ERROR_MORE_DATA means that part of a message has been read, so its count is fetched below
    // like that of a pending read.
    if (code != ERROR_IO_PENDING && code != ERROR_MORE_DATA) {
      return tl::unexpected(broken("Cannot read from the engine", code));
    }
  }
  return finish_overlapped(connection, overlapped, deadline, "Cannot read from the engine");
}

}  // namespace host_inspect
