#include "mcp/stdio.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <poll.h>

namespace studio::mcp {

namespace {

host_inspect::Result<void> failure(int error_number) {
  return host_inspect::fail(host_inspect::system_message(error_number));
}

// Runs instead of the default action, which would end the process. A caught
// signal, unlike an ignored one, is reset to its default in the programs the
// tools start, so they are not changed.
void on_sigpipe(int) {}

}  // namespace

// A reader that went away makes writes fail with EPIPE instead of ending the
// process with SIGPIPE.
void prepare_stdio() {
  struct sigaction action {};
  action.sa_handler = on_sigpipe;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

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
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A pipe that polls writable has room for PIPE_BUF bytes at least, and a
// socket for more: a write of that much returns at once.
host_inspect::Result<std::size_t> try_write_stdout(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    const int ready = ::poll(&out, 1, 0);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      return tl::unexpected(failure(errno).error());
    }
    if (ready == 0) {
      break;
    }
    const std::size_t size = std::min<std::size_t>(bytes.size() - done, PIPE_BUF);
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return tl::unexpected(failure(errno).error());
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace studio::mcp
