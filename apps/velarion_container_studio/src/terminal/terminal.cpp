#include "terminal/terminal.hpp"

#include "host_inspect/text.hpp"

#include <cstdlib>

namespace studio {

std::size_t columns_from_environment(const char* value) {
  if (value == nullptr) {
    return 0;
  }
  // More than any screen has, and far from the number's end.
  constexpr std::uint32_t k_most_columns = 100000;
  const auto columns = host_inspect::parse_unsigned<std::uint32_t>(value);
  return columns && *columns > 0 && *columns <= k_most_columns ? *columns : 0;
}

std::size_t terminal_columns() {
  if (const std::size_t columns = columns_from_environment(std::getenv("COLUMNS")); columns > 0) {
    return columns;
  }
  return terminal_window_columns();
}

}  // namespace studio
