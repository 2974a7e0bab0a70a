// The program's arguments as UTF-8 text, however the platform hands them over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace studio {

// The command line of this process, the program's path first, as UTF-8. On
// POSIX these are the bytes of `argv`; on Windows the UTF-16 command line,
// split as the C runtime splits it.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// UTF-16 text as UTF-8. An unpaired surrogate becomes its own three-byte form,
// which is not valid UTF-8, so the parser rejects such an argument rather
// than passing on something the user did not type.
std::string utf8_from_utf16(std::u16string_view text);

}  // namespace studio
