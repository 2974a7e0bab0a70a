// Replacing a file's contents so that a reader sees the old file or the new
// one, never a part of either: the text goes to a new file in the same
// folder, which is then renamed over the old one.
#pragma once

#include "host_inspect/error.hpp"

#include <string_view>

namespace studio {

// Writes `text` to a new file beside `path` (a hidden name that does not end
// in the file's own extension, so that a collector reading `*.prom` skips
// it), flushes it to the disk and renames it to `path`. On failure the new
// file is removed and `path` is left as it was; the error names `path`.
[[nodiscard]] host_inspect::Result<void> replace_file_contents(std::string_view path,
                                                               std::string_view text);

}  // namespace studio
