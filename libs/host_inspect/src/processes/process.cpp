/*
 * Starts child programs through run_child and keeps, for each thread, the list of cancel flags
 * that can end them early. CancelScope and ChildDeadline add a flag to the list for their
 * lifetime, and CarriedCancelFlags replaces the whole list for its own. ChildWatch combines the
 * limit of one child with the deadlines on the list, then tells when to stop and how long to wait
 * between checks.
 */
#include "processes/child_control.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

namespace host_inspect {

namespace {

// Holds pointers only: a flag has to outlive its scope and every copy of the list that names it.
thread_local CancelFlags t_cancel_flags;

#ifdef HOST_INSPECT_TEST_SEAMS
std::optional<std::chrono::milliseconds> test_listing_limit() {
  const char* value = std::getenv("VELARION_TEST_CHILD_TIME_LIMIT_MS");
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  char* end = nullptr;
  const long long ms = std::strtoll(value, &end, 10);
  // The whole text has to be a positive number: "250" gives 250 ms, while "250ms", "0" and "-5"
  // count as not set.
  if (*end != '\0' || ms <= 0) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(ms);
}
#endif

}  // namespace

Result<CapturedOutput> run_captured(std::string_view program, std::span<const std::string> args,
                                    std::chrono::milliseconds time_limit) {
  return run_child(program, args, time_limit).result;
}

Result<CapturedOutput> run_launcher(std::string_view program, std::span<const std::string> args,
                                    std::chrono::milliseconds time_limit) {
  return run_child(program, args, time_limit, Leftovers::live_on).result;
}

Result<CapturedOutput> run_streamed(std::string_view program, std::span<const std::string> args,
                                    const OutputSink& on_output) {
  // No limit of its own: ten years stand for none.
  constexpr std::chrono::hours k_no_limit(24 * 365 * 10);
  return run_child(program, args, k_no_limit, Leftovers::ended, &on_output).result;
}

CancelScope::CancelScope(CancelFlag& flag) : m_flag(&flag) { t_cancel_flags.push_back(m_flag); }

CancelScope::~CancelScope() {
  // Scopes end in the reverse order of their start, so this one is last.
  const auto at = std::find(t_cancel_flags.rbegin(), t_cancel_flags.rend(), m_flag);
  // The base() of a reverse iterator lies one past its element, hence the step by next. Searching
  // from the back removes the newest entry when one flag is listed twice.
  if (at != t_cancel_flags.rend()) {
    t_cancel_flags.erase(std::next(at).base());
  }
}

const CancelFlags& current_cancel_flags() { return t_cancel_flags; }

namespace {

// Returning the flag lets ChildDeadline set the deadline before its scope lists the flag. This
// needs m_flag to be declared before m_scope.
CancelFlag& with_deadline(CancelFlag& flag, std::chrono::milliseconds limit) {
  flag.deadline = std::chrono::steady_clock::now() + applied_time_limit(limit);
  return flag;
}

}  // namespace

ChildDeadline::ChildDeadline(std::chrono::milliseconds limit)
    : m_scope(with_deadline(m_flag, limit)) {}

// The thread's own flags are set aside, not merged, so they count for nothing until the destructor
// puts them back. It has to run on the same thread.
CarriedCancelFlags::CarriedCancelFlags(CancelFlags flags)
    : m_saved(std::exchange(t_cancel_flags, std::move(flags))) {}

CarriedCancelFlags::~CarriedCancelFlags() { t_cancel_flags = std::move(m_saved); }

bool cancel_requested() {
  return std::any_of(t_cancel_flags.begin(), t_cancel_flags.end(), [](const CancelFlag* flag) {
    return flag->requested.load(std::memory_order_relaxed);
  });
}

std::chrono::milliseconds applied_time_limit(std::chrono::milliseconds requested) {
#ifdef HOST_INSPECT_TEST_SEAMS
  // Read once per process; later changes of the variable have no effect.
  static const std::optional<std::chrono::milliseconds> listing = test_listing_limit();
  if (listing) {
    // Keeps limits in proportion: if the variable says 100, a request of twice
    // k_listing_time_limit becomes 200 ms. Multiplying first keeps the integer division from
    // losing the fraction.
    return requested * listing->count() / std::chrono::milliseconds(k_listing_time_limit).count();
  }
#endif
  return requested;
}

std::string start_failure_message(std::string_view program, std::string_view system_message) {
  return fmt::format("Cannot run {}: {}", program, system_message);
}

std::string time_amount(std::chrono::milliseconds limit) {
  // 5000 ms reads "5 s", 1500 ms reads "1500 ms".
  return limit.count() % 1000 == 0 ? fmt::format("{} s", limit.count() / 1000)
                                   : fmt::format("{} ms", limit.count());
}

std::string time_limit_message(std::string_view program, std::chrono::milliseconds limit) {
  return fmt::format("{} did not answer within {}; it was ended", program, time_amount(limit));
}

std::string cancelled_message(std::string_view program) {
  return fmt::format("{} was ended: the request was cancelled", program);
}

std::string too_large_message(std::string_view program) {
  return fmt::format("the output of {} is too large to be held in memory", program);
}

ChildWatch::ChildWatch(std::chrono::milliseconds limit)
    : m_limit(applied_time_limit(limit)), m_deadline(std::chrono::steady_clock::now() + m_limit) {
  // Deadlines are taken only here, so a scope opened later cannot shorten this watch, though its
  // cancel request is still seen by check().
  for (const CancelFlag* flag : t_cancel_flags) {
    m_deadline = std::min(m_deadline, flag->deadline);
  }
}

WaitEnd ChildWatch::check() const {
  // Asked first, so that a child both cancelled and out of time is reported as cancelled.
  if (cancel_requested()) {
    return WaitEnd::cancelled;
  }
  if (std::chrono::steady_clock::now() >= m_deadline) {
    return WaitEnd::time_limit;
  }
  return WaitEnd::none;
}

std::chrono::milliseconds ChildWatch::next_wait() const {
  // Rounding up turns 0.4 ms left into a wait of 1 ms; 0 would make a waiting loop spin. Past the
  // deadline the value is negative and becomes 0, and the upper bound keeps cancel requests from
  // waiting longer than one poll interval.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), k_cancel_poll_interval);
}

std::string ChildWatch::message(std::string_view program, WaitEnd why) const {
  return why == WaitEnd::cancelled ? cancelled_message(program)
                                   : time_limit_message(program, m_limit);
}

}  // namespace host_inspect
