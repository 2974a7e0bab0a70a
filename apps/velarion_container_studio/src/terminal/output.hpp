// Writing the program's text to its standard output and error.
#pragma once

#include <cstdio>
#include <string_view>

namespace studio {

// Writes all of `text` to `stream` (stdout or stderr), flushed, in one piece:
// on a Windows console as UTF-16 through WriteConsoleW, so that characters
// beyond ASCII arrive whole rather than as one U+FFFD per byte; elsewhere as
// the bytes given. False when the stream refused it (errno says why).
bool write_whole(std::FILE* stream, std::string_view text);

// write_whole to standard output or standard error.
bool write_stdout(std::string_view text);
bool write_stderr(std::string_view text);

}  // namespace studio
