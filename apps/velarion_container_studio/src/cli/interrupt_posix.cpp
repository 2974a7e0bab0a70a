#include "cli/interrupt.hpp"

#include <csignal>

namespace studio {

namespace {

// A lock-free atomic store is all the handler does, which a signal handler may.
std::atomic<host_inspect::CancelFlag*> g_flag{nullptr};
struct sigaction g_previous_int {};
struct sigaction g_previous_term {};

extern "C" void set_cancel_flag(int) {
  if (host_inspect::CancelFlag* flag = g_flag.load()) {
    flag->requested.store(true);
  }
}

}  // namespace

InterruptCancels::InterruptCancels(host_inspect::CancelFlag& flag) {
  g_flag.store(&flag);
  struct sigaction action {};
  action.sa_handler = set_cancel_flag;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &g_previous_int);
  ::sigaction(SIGTERM, &action, &g_previous_term);
}

InterruptCancels::~InterruptCancels() {
  ::sigaction(SIGINT, &g_previous_int, nullptr);
  ::sigaction(SIGTERM, &g_previous_term, nullptr);
  g_flag.store(nullptr);
}

}  // namespace studio
