// The dashboard page, byte for byte the file page.html beside this header
// (embedded when the program is built).
#pragma once

#include <string_view>

namespace studio::hud {

std::string_view hud_page();

}  // namespace studio::hud
