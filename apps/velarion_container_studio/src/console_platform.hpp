// Terminal facts that differ per platform.
#pragma once

namespace studio {

// Whether standard output is an interactive terminal (on Windows, a console
// that accepts ANSI sequences).
bool stdout_is_terminal();

}  // namespace studio
