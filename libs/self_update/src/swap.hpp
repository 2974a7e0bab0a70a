// The swap of an executable file for a new release, with rollback.
#pragma once

#include "host_inspect/error.hpp"

#include <filesystem>
#include <string_view>

namespace self_update {

// Puts `bytes` in place of the file `executable`: removes what earlier
// installations left, writes the bytes to a new staging file beside it, keeps
// the present file as "<name>.old" (an older one replaced) and renames the
// staging file over the executable; when that rename fails, the backup is
// undone. The staging file never outlives a failure.
[[nodiscard]] host_inspect::Result<void> swap_executable_file(
    const std::filesystem::path& executable, std::string_view bytes);

}  // namespace self_update
