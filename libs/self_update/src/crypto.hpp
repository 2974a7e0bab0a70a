// SHA-256 and hexadecimal text, through libgcrypt where it is cryptography.
#pragma once

#include "host_inspect/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace self_update {

// `count` bytes as lower-case hexadecimal digits, two a byte.
std::string lower_hex(const unsigned char* bytes, std::size_t count);

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The bytes that hexadecimal text (either case) stands for.
[[nodiscard]] host_inspect::Result<std::string> decode_hex(std::string_view text);

}  // namespace self_update
