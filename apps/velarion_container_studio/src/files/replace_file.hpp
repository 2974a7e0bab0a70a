// Writing a command's output where the user pointed it (`metrics -o`): a
// file is replaced whole, so that a reader sees the old file or the new one,
// never a part of either; a device or a pipe is written as a shell's `>`
// would write it.
#pragma once

#include "host_inspect/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace studio {

// Writes `text` to `path`:
// - a regular file, or a name that does not exist yet: the text goes to a new
//   file beside it (".NAME.<16 hex digits>.tmp", hidden, and not ending in the
//   file's own extension, so that a collector reading `*.prom` skips it),
//   which is flushed to the disk and renamed over `path`; an existing file's
//   permission bits are kept;
// - a symbolic link: followed, and its target replaced in the same way in the
//   target's folder (the link stays a link);
// - a character device or a FIFO (/dev/stdout, a named pipe; NUL or a pipe on
//   Windows): written in place, as it is;
// - a folder, an empty name, or any other kind of file: an error.
// Before the new file is made, this program's own temporary files for the
// same name that an earlier run left behind (one that was killed) are
// removed; a file another run is still writing is never touched. On failure
// the new file is removed and the target is left as it was; the error names
// `path`.
[[nodiscard]] host_inspect::Result<void> write_output_file(std::string_view path,
                                                           std::string_view text);

// The name of the new file for a target called `name`, from 64 random bits.
std::string temporary_file_name(std::string_view name, std::uint64_t random);

// Whether `entry`, a name in the target's folder, is a temporary file that
// this program makes for a target called `name`.
bool is_temporary_file_of(std::string_view entry, std::string_view name);

}  // namespace studio
