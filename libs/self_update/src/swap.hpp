// The swap of an executable file for a new release, with rollback.
#pragma once

#include "host_inspect/error.hpp"

#include <filesystem>
#include <string_view>

namespace self_update {

// Puts `bytes` in place of the file `executable`: writes them to
// ".update_new_<pid>.tmp" beside it, moves the file to "<name>.old" (an older
// one deleted first) and the new file to its name; when that last rename
// fails, moves the old file back and deletes the new one.
[[nodiscard]] host_inspect::Result<void> swap_executable_file(
    const std::filesystem::path& executable, std::string_view bytes);

}  // namespace self_update
