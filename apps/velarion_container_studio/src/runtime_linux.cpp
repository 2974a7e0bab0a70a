#include "runtime.hpp"

#include <csignal>
#include <malloc.h>

namespace studio {

void ignore_broken_pipes() { (void)std::signal(SIGPIPE, SIG_IGN); }

void share_allocator_arenas() {
  // Two: one arena for every thread measured the same requests per second
  // as one each, and the memory stays flat under the soak of bench/soak.
  (void)mallopt(M_ARENA_MAX, 2);
}

}  // namespace studio
