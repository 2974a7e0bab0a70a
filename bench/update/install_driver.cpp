// Whole installations for the updater's benchmark, without the Web HUD around
// them: reads update notices from standard input, one JSON text a line, and
// offers each to the updater as the HUD does; then waits until every
// installation has ended. A copy of it in a scratch folder is the running
// executable that is replaced.
#include "self_update/update.hpp"
#include "terminal/terminal.hpp"

#include <cstdio>
#include <iostream>
#include <string>

int main() {
  studio::prepare_console();  // as the program does: on Windows, binary streams
  auto state = self_update::make_updater_state();
  if (!state) {
    std::fprintf(stderr, "updater: %s\n", state.error().message.c_str());
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto notice = self_update::parse_update_metadata(line);
    if (!notice) {
      std::fprintf(stderr, "notice refused: %s\n", notice.error().message.c_str());
      continue;
    }
    self_update::offer_update(*state, *notice);
  }
  self_update::wait_for_installations(*state);
  return 0;
}
