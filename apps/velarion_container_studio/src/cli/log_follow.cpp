/*
 * Streams a container's log lines to standard output until the container stops, Ctrl-C comes or
 * the output closes.
 */
#include "cli/log_follow.hpp"

#include "cli/interrupt.hpp"
#include "host_inspect/containers.hpp"
#include "terminal/colour.hpp"
#include "terminal/output.hpp"

#include <fmt/format.h>

namespace studio {

Outcome follow_logs(const LogsCommand& command, bool colour) {
  // Declared before the handler and the scope, so it is destroyed after both and the signal
  // handler never points to a dead flag.
  host_inspect::CancelFlag interrupted;
  const InterruptCancels on_interrupt(interrupted);
  const host_inspect::CancelScope scope(interrupted);
  bool titled = false;
  bool output_closed = false;
  const auto title = [&] {
    if (!titled) {
      titled = true;
      write_stdout(fmt::format("\n{}\n", paint(colour, k_bold_cyan,
                                               fmt::format("--- LOGS FOR '{}' (TAIL {}) ---",
                                                           command.id_or_name, command.tail))));
    }
  };
  const auto followed = host_inspect::follow_container_logs(
      command.id_or_name, command.tail, title, [&](std::string_view line) {
        if (!output_closed && !write_stdout(fmt::format("{}\n", line))) {
          // Nobody reads any more (a closed pipe): stop following.
          output_closed = true;
          interrupted.requested.store(true);
        }
      });
  if (!followed) {
    return Outcome{k_status_failed, "", "Error: " + followed.error().message + "\n"};
  }
  // Prints the title if the callback was never called during the run; otherwise `titled` makes
  // this do nothing.
  title();
  return Outcome{0, output_closed ? "" : "\n", ""};
}

}  // namespace studio
