// The byte stream to a container engine's API: a Unix socket on POSIX, a
// named pipe on Windows. Every wait is bounded by an EngineDeadline, which
// also ends it soon after the calling thread's cancel flags are set.
#pragma once

#include "host_inspect/error.hpp"
#include "processes/child_control.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace host_inspect {

// The time limit of one exchange with the engine and the calling thread's
// cancel flags (the same limits as a child process of that kind of call).
// An unbounded deadline (a log that follows) ends only on cancellation.
struct EngineDeadline {
  explicit EngineDeadline(std::chrono::milliseconds limit) : watch(limit) {}
  static EngineDeadline unbounded() {
    EngineDeadline deadline(std::chrono::milliseconds(0));
    deadline.bounded = false;
    return deadline;
  }
  // Why the wait must end now, if it must.
  WaitEnd check() const;
  // How long to wait before checking again.
  std::chrono::milliseconds next_wait() const;

  ChildWatch watch;
  bool bounded = true;
};

// Why an exchange failed: the engine is not there (a missing socket, a
// refused connection: the client is used instead), it did not answer in
// time or the call was cancelled, or anything else.
enum class EngineFault { unreachable, time_limit, cancelled, broken };

struct EngineError {
  EngineFault fault = EngineFault::broken;
  std::string message;
};

template <typename T>
using EngineResult = tl::expected<T, EngineError>;

// One open connection; closed when destroyed.
struct EngineConnection;
struct EngineConnectionDeleter {
  void operator()(EngineConnection* connection) const;
};
using EngineStream = std::unique_ptr<EngineConnection, EngineConnectionDeleter>;

// Connects to the socket or pipe at `path`.
EngineResult<EngineStream> connect_engine(const std::string& path, const EngineDeadline& deadline);

// Writes all of `bytes`.
EngineResult<void> write_engine(EngineConnection& connection, std::string_view bytes,
                                const EngineDeadline& deadline);

// Reads what has arrived, at most `buffer.size()` bytes, waiting for the
// first; 0 when the engine closed its end.
EngineResult<std::size_t> read_engine(EngineConnection& connection, std::span<char> buffer,
                                      const EngineDeadline& deadline);

// The error for a wait that `deadline` ended ("docker did not answer within
// 30 s; it was ended"), the same texts as a client that was ended.
EngineError deadline_error(const EngineDeadline& deadline, WaitEnd why);

}  // namespace host_inspect
