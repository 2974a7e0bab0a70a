#include "mcp/stdio.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>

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

}  // namespace studio::mcp
