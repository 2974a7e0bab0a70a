/*
 * Decides when a wait for the engine ends: a bounded deadline asks its watch, an unbounded one
 * looks only for cancellation, and either reason becomes an EngineError with the watch's text.
 */
#include "containers/engine_transport.hpp"

namespace host_inspect {

WaitEnd EngineDeadline::check() const {
  if (!bounded) {
    return cancel_requested() ? WaitEnd::cancelled : WaitEnd::none;
  }
  return watch.check();
}

std::chrono::milliseconds EngineDeadline::next_wait() const {
  return bounded ? watch.next_wait() : k_cancel_poll_interval;
}

EngineError deadline_error(const EngineDeadline& deadline, WaitEnd why) {
  return EngineError{why == WaitEnd::cancelled ? EngineFault::cancelled : EngineFault::time_limit,
                     deadline.watch.message("docker", why)};
}

}  // namespace host_inspect
