#include "mcp/stdio.hpp"

#include <cerrno>
#include <climits>
#include <io.h>

namespace studio::mcp {

namespace {

host_inspect::Result<void> failure(int error_number) {
  return host_inspect::fail(host_inspect::system_message(error_number));
}

}  // namespace

// main's prepare_console has already put standard input and output into
// binary mode, where the C runtime neither writes a line feed as CR LF nor
// ends input at a Ctrl-Z byte.
void prepare_stdio() {}

host_inspect::Result<std::size_t> read_stdin(char* buffer, std::size_t size) {
  const unsigned count = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
  const int n = _read(0, buffer, count);
  if (n < 0) {
    return tl::unexpected(failure(errno).error());
  }
  return static_cast<std::size_t>(n);
}

// In binary mode _write hands its bytes to WriteFile at once.
host_inspect::Result<void> write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const unsigned count = bytes.size() > INT_MAX ? INT_MAX : static_cast<unsigned>(bytes.size());
    const int n = _write(1, bytes.data(), count);
    if (n < 0) {
      return failure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// An anonymous pipe cannot say whether a write would wait: every reply goes
// through the writer's thread.
host_inspect::Result<std::size_t> try_write_stdout(std::string_view) { return std::size_t{0}; }

}  // namespace studio::mcp
