#include "runtime/runtime.hpp"

#include <csignal>
#include <malloc.h>

namespace studio {

void ignore_broken_pipes() { (void)std::signal(SIGPIPE, SIG_IGN); }

void share_allocator_arenas() {
  // Two: as many requests per second as one arena each, and the memory
  // stays flat under the soak (bench/README.md, "Soak").
  (void)mallopt(M_ARENA_MAX, 2);
}

void return_free_memory() { (void)malloc_trim(0); }

}  // namespace studio
