// The code points a terminal shows in no cell or in two, as sorted ranges,
// generated from the Unicode data by cell_width_table.py.
#pragma once

#include <span>

namespace studio {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Combining marks and format characters (from U+0300 on).
std::span<const CodePointRange> zero_width_ranges();

// East Asian wide and fullwidth characters, emoji among them.
std::span<const CodePointRange> double_width_ranges();

}  // namespace studio
