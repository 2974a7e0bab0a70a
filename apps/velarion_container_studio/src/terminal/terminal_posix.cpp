#include "terminal/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace studio {

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

void prepare_console() {}

std::size_t terminal_window_columns() {
  winsize size{};
  if (!stdout_is_terminal() || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) {
    return 0;
  }
  return size.ws_col;
}

}  // namespace studio
