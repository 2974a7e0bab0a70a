// Ctrl-C (and a polite end: SIGTERM, a console's close) as a cancellation:
// while an InterruptCancels lives, such a signal sets its flag instead of
// ending the process, so that the command running under the flag's
// CancelScope finishes and the program ends normally.
#pragma once

#include "host_inspect/process.hpp"

namespace studio {

class InterruptCancels {
 public:
  explicit InterruptCancels(host_inspect::CancelFlag& flag);
  ~InterruptCancels();
  InterruptCancels(const InterruptCancels&) = delete;
  InterruptCancels& operator=(const InterruptCancels&) = delete;
};

}  // namespace studio
