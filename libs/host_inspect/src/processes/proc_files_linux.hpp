// Reading /proc by descriptor: the entries of a directory, the target of a
// link and the text of a short file, for the walk over every process and the
// facts about one.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <dirent.h>
#include <optional>
#include <string>

namespace host_inspect {

// Buffer for one getdents64 call.
using DirentBuffer = std::array<char, 32768>;

// Calls `visit(name)` for every entry of the directory `fd`, until it returns
// false or the directory ends.
template <typename Visit>
void for_each_entry(int fd, DirentBuffer& buffer, Visit&& visit) {
  for (;;) {
    const ssize_t got = getdents64(fd, buffer.data(), buffer.size());
    if (got <= 0) {
      return;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
      at += entry->d_reclen;
      if (!visit(static_cast<const char*>(entry->d_name))) {
        return;
      }
    }
  }
}

// Whether `c` is a decimal digit: the first character of a PID or of a
// descriptor number among a directory's entries.
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The target of the link `path` under the directory `dir`; nothing when it
// cannot be read.
std::optional<std::string> read_link_text(int dir, const char* path);

// Up to `most` bytes of the file `path` under the directory `dir` (or
// AT_FDCWD), read to its end; nothing when it cannot be read.
std::optional<std::string> read_text_file(int dir, const char* path, std::size_t most);

// The first 64 bytes of the file `path` under the directory `dir` (or
// AT_FDCWD), in one read; nothing when it cannot be read.
std::optional<std::string> read_small_file(int dir, const char* path);

}  // namespace host_inspect
