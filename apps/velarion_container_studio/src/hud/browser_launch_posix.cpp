/*
 * Builds the xdg-open command, with the URL as its single argument.
 */
#include "hud/browser_launch.hpp"

namespace studio::hud {

BrowserCommand browser_command(std::string_view url) {
  return BrowserCommand{"xdg-open", {std::string(url)}};
}

}  // namespace studio::hud
