/*
 * Backs each pin with a pidfd, opened from a PID, polled without blocking and closed once.
 */
#include "processes/process_pin.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <poll.h>

namespace host_inspect {

void ProcessPin::close() {
  if (m_raw != k_none) {
    ::close(static_cast<int>(m_raw));
    m_raw = k_none;
  }
}

ProcessPin pin_process(std::uint32_t pid) {
#ifdef SYS_pidfd_open
  // As pid_t, 4294967295 would become -1, so such values are answered as no such process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) {
    errno = ESRCH;
    return {};
  }
  const long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd >= 0) {
    return ProcessPin(static_cast<std::intptr_t>(fd));
  }
#else
  (void)pid;
  errno = ENOSYS;
#endif
  return {};
}

bool pinned_process_running(const ProcessPin& pin) {
  // A pidfd turns readable once its process has ended (a zombie included).
  pollfd entry{static_cast<int>(pin.get()), POLLIN, 0};
  // Zero timeout: 0 means running; 1 (ended) and -1 (poll failed) both give false.
  return pin && ::poll(&entry, 1, 0) == 0;
}

}  // namespace host_inspect
