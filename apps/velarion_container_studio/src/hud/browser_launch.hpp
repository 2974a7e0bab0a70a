// How the user's default browser is opened on a web address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace studio::hud {

struct BrowserCommand {
  std::string program;  // a bare tool name, looked up on PATH
  std::vector<std::string> args;
};

// Windows: cmd /C start URL; Linux: xdg-open URL.
BrowserCommand browser_command(std::string_view url);

}  // namespace studio::hud
