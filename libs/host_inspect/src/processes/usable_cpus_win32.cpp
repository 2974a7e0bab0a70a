/*
 * Counts the processors this process may run on from the set bits of its affinity mask (binary
 * 1011 gives 3), or takes the system's count when there is no usable mask.
 */
#include "host_inspect/work_pool.hpp"

#include <windows.h>

#include <bit>

namespace host_inspect {

namespace {

unsigned read_usable_cpus() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) == 0 ||
      process_mask == 0) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
  }
  return static_cast<unsigned>(std::popcount(process_mask));
}

}  // namespace

// Read once, at the first call; later affinity changes are not seen.
unsigned usable_cpus() {
  static const unsigned count = read_usable_cpus();
  return count;
}

}  // namespace host_inspect
