// How many cells of a terminal a text takes, and texts cut or filled to a
// number of cells, so that columns line up whatever the script: East Asian
// wide characters take two cells, combining marks none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace studio {

// The cells one code point takes: 0, 1 or 2 (controls 0).
std::size_t code_point_cells(char32_t code_point);

// The cells UTF-8 `text` takes; an invalid byte counts as the one cell of
// the U+FFFD it would be shown as.
std::size_t display_width(std::string_view text);

// `text` as it is when it takes at most `cells` cells; otherwise its longest
// beginning that leaves one cell for the "…" it ends in (with the combining
// marks of its last character). Empty for 0 cells.
std::string fit_to_cells(std::string_view text, std::size_t cells);

// `text` followed by spaces up to `cells` cells; never cut.
std::string pad_to_cells(std::string_view text, std::size_t cells);

}  // namespace studio
