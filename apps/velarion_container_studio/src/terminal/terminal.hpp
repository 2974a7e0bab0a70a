// The terminal behind standard output, and the set-up of the standard
// streams: facts that differ per platform.
#pragma once

#include <cstddef>

namespace studio {

// Whether standard output is an interactive terminal (on Windows, a console
// that accepts ANSI sequences).
bool stdout_is_terminal();

// The width in cells that reports fit their lines to: COLUMNS when it is set
// to a positive number (on any output, so that a pipe can ask for a width);
// otherwise the width of the terminal that standard output writes to, or 0
// when it is no terminal or its width cannot be read.
std::size_t terminal_columns();

// COLUMNS read as terminal_columns reads it, from `value` (nothing when it
// is not set): the width, or 0 when it is no positive number.
std::size_t columns_from_environment(const char* value);

// The width of the terminal window behind standard output alone; 0 as above.
std::size_t terminal_window_columns();

// Sets the standard streams up for the program's own output, once, before
// anything is written: on Windows binary streams (a line feed stays a line
// feed) and UTF-8 on the console, its code page restored at exit. Nothing on
// POSIX.
void prepare_console();

}  // namespace studio
