#include "runtime.hpp"

namespace studio {

// The Windows heap is one per process already.
void share_allocator_arenas() {}

}  // namespace studio
