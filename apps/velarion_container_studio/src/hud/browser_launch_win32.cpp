#include "hud/browser_launch.hpp"

namespace studio::hud {

// `start` takes a first quoted argument as a window title, and cmd expands
// `%` and acts on `&`; the HUD's own http://localhost:PORT needs no quotes
// and holds neither.
BrowserCommand browser_command(std::string_view url) {
  return BrowserCommand{"cmd", {"/C", "start", std::string(url)}};
}

}  // namespace studio::hud
