#include "terminate.hpp"

#include <fmt/format.h>

#include <climits>
#include <signal.h>

namespace host_inspect {

Result<void> terminate_process(std::uint32_t pid) {
  // kill(0) would signal our own process group and a PID above INT_MAX would
  // turn into a negative group id: neither is ever sent.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX) ||
      ::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    return fail(fmt::format("Failed to terminate PID {}", pid));
  }
  return {};
}

}  // namespace host_inspect
