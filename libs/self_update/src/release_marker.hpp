// The version marker of a release: every build of the program carries its
// own version in its executable as the bytes NUL "VELARION-VERSION:" VERSION
// NUL (apps/velarion_container_studio/src/version_marker.cpp), so that the
// signed bytes of a release say which version they are.
#pragma once

#include "host_inspect/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace self_update {

// The version that the one marker in `bytes` names; an error when there is
// none, or more than one.
[[nodiscard]] host_inspect::Result<std::string> release_version(std::string_view bytes);

// The same for the file at `path`, read a piece at a time; also an error
// ("cannot be read") when it cannot be read.
[[nodiscard]] host_inspect::Result<std::string> file_release_version(
    const std::filesystem::path& path);

}  // namespace self_update
