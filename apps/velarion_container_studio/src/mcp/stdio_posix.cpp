#include "mcp/stdio.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>

namespace studio::mcp {

namespace {

host_inspect::Result<void> failure(int error_number) {
  return host_inspect::fail(host_inspect::system_message(error_number));
}

// While a write runs, SIGPIPE is blocked on this thread, so a reader that went
// away shows up as EPIPE. The signal such a write raises is taken back before
// the mask is restored. The process's disposition stays as it was, so the
// tools it starts meanwhile are not changed.
struct SigpipeBlocked {
  SigpipeBlocked() {
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    m_was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &m_pipe, &m_saved);
  }
  ~SigpipeBlocked() {
    if (m_raised && !m_was_pending) {
      const timespec now{};
      while (sigtimedwait(&m_pipe, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

  sigset_t m_pipe{};
  sigset_t m_saved{};
  bool m_was_pending = false;
  bool m_raised = false;
};

}  // namespace

void use_binary_stdio() {}

host_inspect::Result<std::size_t> read_stdin(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return tl::unexpected(failure(errno).error());
    }
  }
}

host_inspect::Result<void> write_stdout(std::string_view bytes) {
  SigpipeBlocked blocked;
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      blocked.m_raised = error == EPIPE;
      return failure(error);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace studio::mcp
