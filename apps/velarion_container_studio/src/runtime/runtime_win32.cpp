#include "runtime/runtime.hpp"

namespace studio {

void ignore_broken_pipes() {}

// The Windows heap is one per process already.
void share_allocator_arenas() {}

void return_free_memory() {}

}  // namespace studio
