// Running a command-line tool as a child process and collecting its output.
#pragma once

#include "host_inspect/error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace host_inspect {

// Fixed time limits per kind of call: listing calls (ps, version, logs,
// tasklist, netstat, netsh), and actions (restart, stop, taskkill).
inline constexpr std::chrono::seconds k_listing_time_limit{30};
inline constexpr std::chrono::seconds k_action_time_limit{60};

// What a finished child left: its exit code and the raw bytes of its two
// output streams.
struct CapturedOutput {
  std::uint32_t exit_code = 0;  // on POSIX, 128 + the signal for a child killed by one
  std::string out;
  std::string err;
};

// Runs `program`, a bare tool name looked up on PATH, with `args` passed one by
// one (never through a shell), standard input empty and both outputs captured
// in full. The child runs in a group of its own (a process group on POSIX, a
// job object on Windows): when it ends by itself, what is left of its group
// is ended, and neither it nor anything it started outlives this process. A
// child that has not ended within `time_limit` is ended with all it started,
// and the call fails with "<program> did not answer within 30 s; it was
// ended"; one that cannot be started fails with "Cannot run <program>: <the
// system's message>".
[[nodiscard]] Result<CapturedOutput> run_captured(
    std::string_view program, std::span<const std::string> args,
    std::chrono::milliseconds time_limit = k_listing_time_limit);

// The same for a tool that starts something for the user (the default
// browser): what it started lives on once the tool has ended by itself, and
// the call returns then, without waiting for its outputs to close.
[[nodiscard]] Result<CapturedOutput> run_launcher(
    std::string_view program, std::span<const std::string> args,
    std::chrono::milliseconds time_limit = k_listing_time_limit);

// The output of a child as it arrives: `stream` 1 for its standard output,
// 2 for its standard error.
using OutputSink = std::function<void(int stream, std::string_view bytes)>;

// Runs `program` as run_captured does, except that its output goes to
// `on_output` as it arrives (one call at a time, on the calling thread or
// one of its readers) and is not kept, and that there is no time limit: it
// returns when the child ends, or once the calling thread's cancel flags
// are set, which ends the child with all it started and fails as a
// cancelled run_captured does. The result's outputs are empty.
[[nodiscard]] Result<CapturedOutput> run_streamed(std::string_view program,
                                                  std::span<const std::string> args,
                                                  const OutputSink& on_output);

// A flag that another thread sets to end the children of the operations running under it.
struct CancelFlag {
  std::atomic<bool> requested{false};
  // The children started under the flag end by then at the latest, as at their time limit.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// While a CancelScope lives on a thread, run_captured on that thread (and work that thread
// hands to the core's pool) ends its child, with all it started, soon (<= ~100 ms) after the
// flag is set, and fails with an error saying it was cancelled. Scopes nest: any of the
// flags of the scopes alive on a thread cancels.
class [[nodiscard]] CancelScope {
 public:
  explicit CancelScope(CancelFlag& flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelFlag* m_flag;
};

// While a ChildDeadline lives on a thread, every child that thread starts (and
// work it hands to the core's pool) is ended within `limit` of the scope's
// start at the latest, as at its own time limit: the client runs of one
// answer then wait no longer than one time limit in all, also when they run
// one after another.
class [[nodiscard]] ChildDeadline {
 public:
  explicit ChildDeadline(std::chrono::milliseconds limit = k_listing_time_limit);
  ChildDeadline(const ChildDeadline&) = delete;
  ChildDeadline& operator=(const ChildDeadline&) = delete;

 private:
  CancelFlag m_flag;
  CancelScope m_scope;
};

}  // namespace host_inspect
