// The dashboard page, byte for byte the file hud_page.html of the source tree
// (embedded when the program is built).
#pragma once

#include <string_view>

namespace studio::ui {

std::string_view hud_page();

}  // namespace studio::ui
