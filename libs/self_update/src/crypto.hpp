// SHA-256 and hexadecimal text, through libgcrypt where it is cryptography.
#pragma once

#include "host_inspect/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace self_update {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// `count` random bytes from the system's generator, as 2 * `count`
// lower-case hexadecimal digits: names nobody can guess.
std::string random_hex(std::size_t count);

// The bytes that hexadecimal text (either case) stands for.
[[nodiscard]] host_inspect::Result<std::string> decode_hex(std::string_view text);

}  // namespace self_update
