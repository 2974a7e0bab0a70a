// Version texts as the numbers they compare by.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace self_update {

// The numbers of a version text: white space around it and leading "v"s
// removed, split at ".", pieces that are no unsigned decimal number left out
// ("v1.x.5" gives 1, 5).
std::vector<std::uint64_t> version_numbers(std::string_view text);

// A version as the numbers it compares by, without trailing zeros: "v1.0.1",
// "1.0.01" and "1.0.1.0" are one version, and keys order as versions do.
using VersionKey = std::vector<std::uint64_t>;
VersionKey version_key(std::string_view version);

}  // namespace self_update
