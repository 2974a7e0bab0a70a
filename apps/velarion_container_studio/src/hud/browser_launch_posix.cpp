#include "hud/browser_launch.hpp"

namespace studio::ui {

BrowserCommand browser_command(std::string_view url) {
  return BrowserCommand{"xdg-open", {std::string(url)}};
}

}  // namespace studio::ui
