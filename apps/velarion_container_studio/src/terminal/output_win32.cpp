#include "host_inspect/win32.hpp"
#include "terminal/output.hpp"

#include <cerrno>
#include <climits>
#include <io.h>
#include <string>

namespace studio {

namespace {

// The whole of `text` to a console, in pieces that never split a surrogate pair.
bool write_console(HANDLE console, std::string_view text) {
  const std::wstring wide = host_inspect::wide_from_utf8(text);
  constexpr std::size_t k_piece = 8192;
  for (std::size_t at = 0; at < wide.size();) {
    std::size_t count = std::min(k_piece, wide.size() - at);
    if (at + count < wide.size() && IS_HIGH_SURROGATE(wide[at + count - 1])) {
      --count;
    }
    DWORD written = 0;
    if (!::WriteConsoleW(console, wide.data() + at, static_cast<DWORD>(count), &written, nullptr) ||
        written == 0) {
      errno = EIO;
      return false;
    }
    at += written;
  }
  return true;
}

}  // namespace

bool write_whole(std::FILE* stream, std::string_view text) {
  if (std::fflush(stream) != 0) {
    return false;
  }
  const int fd = _fileno(stream);
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  if (handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode)) {
    return write_console(handle, text);
  }
  // A file or pipe: the C runtime would hand an unbuffered stream its bytes
  // one at a time; _write in binary mode passes them on as they are.
  while (!text.empty()) {
    const unsigned count = text.size() > INT_MAX ? INT_MAX : static_cast<unsigned>(text.size());
    const int n = _write(fd, text.data(), count);
    if (n <= 0) {
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace studio
