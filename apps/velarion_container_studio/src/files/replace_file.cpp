#include "files/replace_file.hpp"

#include <fmt/format.h>

namespace studio {

namespace {

constexpr std::string_view k_suffix = ".tmp";
constexpr std::size_t k_hex_digits = 16;

}  // namespace

std::string temporary_file_name(std::string_view name, std::uint64_t random) {
  return fmt::format(".{}.{:016x}{}", name, random, k_suffix);
}

bool is_temporary_file_of(std::string_view entry, std::string_view name) {
  // "." NAME "." 16 lower-case hex digits ".tmp", nothing more or less.
  if (entry.size() != 1 + name.size() + 1 + k_hex_digits + k_suffix.size() ||
      !entry.starts_with('.') || entry.substr(1, name.size()) != name ||
      entry[1 + name.size()] != '.' || !entry.ends_with(k_suffix)) {
    return false;
  }
  const std::string_view digits = entry.substr(2 + name.size(), k_hex_digits);
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace studio
