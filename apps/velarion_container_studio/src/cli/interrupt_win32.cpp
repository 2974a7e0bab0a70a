#include "cli/interrupt.hpp"
#include "host_inspect/win32.hpp"

namespace studio {

namespace {

std::atomic<host_inspect::CancelFlag*> g_flag{nullptr};

BOOL WINAPI set_cancel_flag(DWORD event) {
  host_inspect::CancelFlag* flag = g_flag.load();
  if (flag == nullptr) {
    return FALSE;
  }
  flag->requested.store(true);
  // Ctrl-C and Ctrl-Break are handled; for a console that closes, the
  // system ends the process once the handler returns anyway.
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

}  // namespace

InterruptCancels::InterruptCancels(host_inspect::CancelFlag& flag) {
  g_flag.store(&flag);
  ::SetConsoleCtrlHandler(set_cancel_flag, TRUE);
}

InterruptCancels::~InterruptCancels() {
  ::SetConsoleCtrlHandler(set_cancel_flag, FALSE);
  g_flag.store(nullptr);
}

}  // namespace studio
