// One run of a read-only probe for all the requests that want it at once.
// A dashboard refresh from many tabs, or a client polling on many
// connections, asks for the same ports or snapshot many times over; each
// request would start a scan of its own and hold a worker for it. Here a
// request waits for the next run that starts after it came and takes that
// run's answer, so the answer never predates the request and at most one
// run is going at a time. Only a run that goes on for long (a tool that
// hangs until its time limit) is joined by the requests that came during
// it: one that has waited `join_after` for it takes its answer, and so waits
// no longer than a time limit and `join_after`.
//
// The server waits without a thread (await_shared): a request registers a
// handler that the run calls when it ends, and only the run itself holds a
// thread, so a thousand requests waiting for one scan, or for a container
// client that hangs, hold one. A call of the probe made while serving that
// request (run_shared) then takes the run's answer at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace studio::http {

using Clock = std::chrono::steady_clock;

// Runs a job on a thread where it may wait long; false when no thread can be had.
using RunElsewhere = std::function<bool(std::function<void()>)>;
// Called, on the thread that ended the run, once a request can be answered
// without waiting: with when the run whose answer it takes began (to serve
// it under ArrivalScope), or nothing when that run threw (the request's own
// call then makes one).
using ReadyHandler = std::function<void(std::optional<Clock::time_point> began)>;

template <class T>
struct SharedProbe {
  struct Waiter {
    std::uint64_t wanted = 0;     // the run whose answer it takes
    Clock::time_point join_at{};  // from then on, the run going on will do
    ReadyHandler ready;
  };

  std::function<T()> probe;
  std::mutex mutex;
  std::condition_variable finished_run;
  std::uint64_t started = 0;   // runs begun
  std::uint64_t finished = 0;  // the latest run that answered; `last` is its answer
  bool running = false;
  Clock::time_point run_began{};   // of the run going on
  Clock::time_point last_began{};  // of the run whose answer `last` is
  // A request that has waited this long for the run going on takes its answer.
  std::chrono::steady_clock::duration join_after = std::chrono::seconds(1);
  std::optional<T> last;
  std::vector<Waiter> waiters;  // requests waiting without a thread
  RunElsewhere run_elsewhere;   // where a run for the waiters is made (the latest given)
};

// When the request served on this thread arrived (see ArrivalScope); a call
// of a shared probe on a thread with none counts from the call.
inline std::optional<Clock::time_point>& served_request_arrival() {
  thread_local std::optional<Clock::time_point> arrival;
  return arrival;
}

// Marks, for a scope, the arrival of the request this thread serves.
class ArrivalScope {
 public:
  explicit ArrivalScope(Clock::time_point arrived)
      : m_before(std::exchange(served_request_arrival(), arrived)) {}
  ArrivalScope(const ArrivalScope&) = delete;
  ArrivalScope& operator=(const ArrivalScope&) = delete;
  ~ArrivalScope() { served_request_arrival() = m_before; }

 private:
  std::optional<Clock::time_point> m_before;
};

namespace detail {

// Under the lock: 0 when `last` answers a request that arrived at
// `arrived`, else the run whose answer it waits for.
template <class T>
std::uint64_t wanted_run(const SharedProbe<T>& shared, Clock::time_point arrived) {
  if (shared.last && shared.last_began >= arrived) {
    return 0;
  }
  return shared.running && shared.run_began >= arrived ? shared.started : shared.started + 1;
}

// Under the lock.
template <class T>
std::uint64_t begin_run(SharedProbe<T>& shared) {
  shared.running = true;
  shared.run_began = Clock::now();
  return ++shared.started;
}

// What ending a run leaves to do outside the lock: the handlers to call,
// and the run to make next for the waiters it did not answer (0 for none).
struct RunEnd {
  std::vector<std::pair<ReadyHandler, std::optional<Clock::time_point>>> ready;
  std::uint64_t next = 0;
};

// Under the lock: run `run` ended, with `answer` or, when it threw, none.
template <class T>
RunEnd end_run(SharedProbe<T>& shared, std::uint64_t run, std::optional<T> answer) {
  const bool answered = answer.has_value();
  if (answered) {
    shared.last = std::move(answer);
    shared.last_began = shared.run_began;
    shared.finished = run;
  }
  shared.running = false;
  shared.finished_run.notify_all();
  RunEnd end;
  const Clock::time_point now = Clock::now();
  std::erase_if(shared.waiters, [&](auto& waiter) {
    if (waiter.wanted > run && now < waiter.join_at) {
      return false;
    }
    end.ready.emplace_back(std::move(waiter.ready),
                           answered ? std::optional(shared.last_began) : std::nullopt);
    return true;
  });
  if (!shared.waiters.empty()) {
    end.next = begin_run(shared);
  }
  return end;
}

template <class T>
void call_ready(RunEnd& end) {
  for (auto& [ready, began] : end.ready) {
    ready(began);
  }
}

// Makes run `run` and the ones after it that waiters ask for, on this thread.
template <class T>
void make_runs(const std::shared_ptr<SharedProbe<T>>& shared, std::uint64_t run) {
  while (run != 0) {
    std::optional<T> answer;
    try {
      answer.emplace(shared->probe());
    } catch (...) {
    }
    RunEnd end;
    {
      const std::lock_guard lock(shared->mutex);
      end = end_run(*shared, run, std::move(answer));
    }
    call_ready<T>(end);
    run = end.next;
  }
}

// Makes run `run` (and those after it) on a thread of `run_elsewhere`, or
// here where none can be had.
template <class T>
void start_runs(const std::shared_ptr<SharedProbe<T>>& shared, const RunElsewhere& run_elsewhere,
                std::uint64_t run) {
  if (!run_elsewhere || !run_elsewhere([shared, run] { make_runs(shared, run); })) {
    make_runs(shared, run);
  }
}

// Ends run `run`, made on the caller's thread, with `answer` (none when it
// threw): calls the handlers it leaves ready and starts, elsewhere, the run
// it leaves for the waiters.
template <class T>
void finish_run(const std::shared_ptr<SharedProbe<T>>& shared, std::uint64_t run,
                std::optional<T> answer) {
  RunEnd end;
  RunElsewhere run_elsewhere;
  {
    const std::lock_guard lock(shared->mutex);
    end = end_run(*shared, run, std::move(answer));
    run_elsewhere = shared->run_elsewhere;
  }
  call_ready<T>(end);
  if (end.next != 0) {
    start_runs(shared, run_elsewhere, end.next);
  }
}

}  // namespace detail

// Calls `ready` once a request that arrived at `arrived` can take a run's
// answer at once: at once when a run that began after it has ended, else
// when the run it waits for ends (started on `run_elsewhere` when none is
// going on). No thread waits meanwhile.
template <class T>
void await_shared(const std::shared_ptr<SharedProbe<T>>& shared, Clock::time_point arrived,
                  const RunElsewhere& run_elsewhere, ReadyHandler ready) {
  std::unique_lock lock(shared->mutex);
  const std::uint64_t wanted = detail::wanted_run(*shared, arrived);
  if (wanted == 0) {
    const Clock::time_point began = shared->last_began;
    lock.unlock();
    ready(began);
    return;
  }
  const bool joins = shared->running && wanted > shared->started;
  shared->waiters.push_back(
      {wanted, joins ? arrived + shared->join_after : Clock::time_point::max(), std::move(ready)});
  shared->run_elsewhere = run_elsewhere;
  if (shared->running) {
    return;
  }
  const std::uint64_t run = detail::begin_run(*shared);
  lock.unlock();
  detail::start_runs(shared, run_elsewhere, run);
}

// The answer of a run of `shared.probe` that began after the request this
// thread serves arrived (or after this call), or of the run that was going on
// then, once it has waited `join_after` for that one. Whatever the probe
// throws reaches the caller that ran it; the callers waiting for that run
// then start one of their own.
template <class T>
T run_shared(const std::shared_ptr<SharedProbe<T>>& owner) {
  SharedProbe<T>& shared = *owner;
  const Clock::time_point arrived = served_request_arrival().value_or(Clock::now());
  const auto join_at = arrived + shared.join_after;
  std::unique_lock lock(shared.mutex);
  std::uint64_t wanted = detail::wanted_run(shared, arrived);
  if (wanted == 0) {
    return *shared.last;
  }
  for (;;) {
    if (shared.finished >= wanted) {
      return *shared.last;
    }
    if (!shared.running) {
      const std::uint64_t run = detail::begin_run(shared);
      lock.unlock();
      std::optional<T> answer;
      try {
        answer.emplace(shared.probe());
      } catch (...) {
        detail::finish_run(owner, run, std::optional<T>());
        throw;
      }
      T mine = *answer;
      detail::finish_run(owner, run, std::move(answer));
      return mine;
    }
    if (wanted <= shared.started) {
      shared.finished_run.wait(lock);
    } else if (shared.finished_run.wait_until(lock, join_at) == std::cv_status::timeout &&
               shared.running && wanted > shared.started) {
      // The run that was going on when this call came still goes on: it hangs.
      wanted = shared.started;
    }
  }
}

// What shared_probe makes: a call of the probe behind its SharedProbe.
template <class T>
struct SharedCall {
  std::shared_ptr<SharedProbe<T>> shared;
  T operator()() const { return run_shared(shared); }
};

// `probe` behind a SharedProbe of its own, as a function to call.
template <class T>
std::function<T()> shared_probe(std::function<T()> probe) {
  auto shared = std::make_shared<SharedProbe<T>>();
  shared->probe = std::move(probe);
  return SharedCall<T>{std::move(shared)};
}

// How a request waits for `probe` without a thread (await_shared), when
// shared_probe made it; an empty function for any other probe.
using ProbeGate =
    std::function<void(Clock::time_point arrived, const RunElsewhere&, ReadyHandler ready)>;

template <class T>
ProbeGate gate_of(const std::function<T()>& probe) {
  const auto* call = probe.template target<SharedCall<T>>();
  if (call == nullptr) {
    return {};
  }
  return [shared = call->shared](Clock::time_point arrived, const RunElsewhere& run_elsewhere,
                                 ReadyHandler ready) {
    await_shared(shared, arrived, run_elsewhere, std::move(ready));
  };
}

}  // namespace studio::http
