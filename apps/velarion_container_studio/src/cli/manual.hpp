// The manual page, in roff, written from the grammar's table and the help
// texts: the build makes velarion-container.1 with it (make_manual.cpp), so
// that the page says what --help says.
#pragma once

#include <string>
#include <string_view>

namespace studio {

// The whole page, dated `date` (YYYY-MM-DD).
std::string manual_page(std::string_view date);

}  // namespace studio
