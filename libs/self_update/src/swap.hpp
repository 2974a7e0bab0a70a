// The swap of an executable file for a new release, with rollback.
#pragma once

#include "host_inspect/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace self_update {

// Puts `bytes`, the release of `version` whose SHA-256 digest is `sha256`
// (lower-case hexadecimal), in place of the file `executable`:
// removes what earlier installations left; refuses when the file now at
// that path names a version that `version` is not above (whoever put it
// there); writes the bytes to a new staging file beside it, keeps the present
// file as "<name>.old" (an older one replaced) and renames the staging file
// over the executable; when that rename fails, the backup is undone. The
// staging file never outlives a failure.
[[nodiscard]] host_inspect::Result<void> swap_executable_file(
    const std::filesystem::path& executable, std::string_view bytes, std::string_view version,
    std::string_view sha256);

// "Available version '1.0.1' is not newer than '1.0.3', the version of PATH":
// the file at the executable's path is that version already.
std::string not_newer_than_in_place(std::string_view version, std::string_view in_place,
                                    const std::filesystem::path& executable);

}  // namespace self_update
