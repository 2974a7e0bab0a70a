/*
 * Reads a link or a short file below an open directory. An empty string is a successful read, and
 * nothing means the open or the read failed.
 */
#include "processes/proc_files_linux.hpp"

#include "host_inspect/unique_fd.hpp"

#include <unistd.h>

#include <climits>
#include <fcntl.h>

namespace host_inspect {

std::optional<std::string> read_link_text(int dir, const char* path) {
  std::array<char, PATH_MAX> target{};
  // readlinkat writes no terminator, so the returned length alone marks the end. A target longer
  // than the buffer is cut there without an error.
  const ssize_t length = readlinkat(dir, path, target.data(), target.size());
  if (length < 0) {
    return std::nullopt;
  }
  return std::string(target.data(), static_cast<std::size_t>(length));
}

std::optional<std::string> read_text_file(int dir, const char* path, std::size_t most) {
  const UniqueFd fd(openat(dir, path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  std::string text(most, '\0');
  std::size_t length = 0;
  while (length < most) {
    // One read may return only part of the text, so the loop goes on until 0 bytes or `most`; an
    // error midway drops what was already read.
    const ssize_t got = read(fd.get(), text.data() + length, most - length);
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0) {
      break;
    }
    length += static_cast<std::size_t>(got);
  }
  text.resize(length);
  return text;
}

std::optional<std::string> read_small_file(int dir, const char* path) {
  const UniqueFd fd(openat(dir, path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  std::array<char, 64> text{};
  const ssize_t length = read(fd.get(), text.data(), text.size());
  if (length < 0) {
    return std::nullopt;
  }
  return std::string(text.data(), static_cast<std::size_t>(length));
}

}  // namespace host_inspect
