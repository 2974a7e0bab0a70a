// What the platforms' run_captured share: the cancel flags of the calling
// thread, the time limit applied to a child, and the texts of a child that
// could not be started or was ended.
#pragma once

#include "host_inspect/process.hpp"

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host_inspect {

// The flags of the CancelScopes alive on this thread, outermost first.
using CancelFlags = std::vector<CancelFlag*>;
const CancelFlags& current_cancel_flags();

// For its lifetime, makes `flags` this thread's (work carried to a pool
// thread), then puts back what the thread had.
class CarriedCancelFlags {
 public:
  explicit CarriedCancelFlags(CancelFlags flags);
  ~CarriedCancelFlags();
  CarriedCancelFlags(const CarriedCancelFlags&) = delete;
  CarriedCancelFlags& operator=(const CarriedCancelFlags&) = delete;

 private:
  CancelFlags m_saved;
};

// True when any flag of this thread's scopes is set.
bool cancel_requested();

// How often a waiting run_captured looks at the cancel flags.
inline constexpr std::chrono::milliseconds k_cancel_poll_interval{50};

// The limit a child is given for `requested`: the same, except in test builds
// told otherwise through VELARION_TEST_CHILD_TIME_LIMIT_MS (the listing limit
// in milliseconds; others keep their ratio to it).
std::chrono::milliseconds applied_time_limit(std::chrono::milliseconds requested);

// "Cannot run docker: No such file or directory".
std::string start_failure_message(std::string_view program, std::string_view system_message);
// "30 s", or "1500 ms" for a limit of no whole seconds.
std::string time_amount(std::chrono::milliseconds limit);
// "docker did not answer within 30 s; it was ended".
std::string time_limit_message(std::string_view program, std::chrono::milliseconds limit);
// "docker was ended: the request was cancelled".
std::string cancelled_message(std::string_view program);
// "the output of docker is too large to be held in memory".
std::string too_large_message(std::string_view program);

// Why a wait for a child stops before the child ends by itself.
enum class WaitEnd { none, time_limit, cancelled };

// What run_captured gives, and whether it ended the child (at its time
// limit or on cancellation) rather than the child ending by itself or
// failing to start. Each platform's run_captured is built on its run_child.
struct ChildRun {
  ChildRun(CapturedOutput output) : result(std::move(output)) {}
  ChildRun(tl::unexpected<Error> error, bool was_ended = false)
      : result(std::move(error)), ended(was_ended) {}

  Result<CapturedOutput> result;
  bool ended = false;
};
// What becomes of what a child started once the child has ended by itself.
enum class Leftovers { ended, live_on };
// With `streamed`, the outputs go there as they arrive instead of being kept.
ChildRun run_child(std::string_view program, std::span<const std::string> args,
                   std::chrono::milliseconds time_limit, Leftovers leftovers = Leftovers::ended,
                   const OutputSink* streamed = nullptr);

// The deadline of one child and the cancel flags of the thread that waits for it.
class ChildWatch {
 public:
  explicit ChildWatch(std::chrono::milliseconds limit);
  // Why the child must be ended now, if it must.
  WaitEnd check() const;
  // How long to wait before checking again, at most k_cancel_poll_interval.
  std::chrono::milliseconds next_wait() const;
  std::chrono::milliseconds limit() const { return m_limit; }
  // The error for a child ended for `why`.
  std::string message(std::string_view program, WaitEnd why) const;

 private:
  std::chrono::milliseconds m_limit;
  std::chrono::steady_clock::time_point m_deadline;
};

}  // namespace host_inspect
