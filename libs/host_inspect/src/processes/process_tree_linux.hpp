// The process tree as /proc lists it: the children of each thread of a
// process, in /proc/<pid>/task/<tid>/children.
#pragma once

#include <cstdint>
#include <vector>

namespace host_inspect {

// `pids` and every descendant of theirs that can be read, sorted, without
// repeats. The tree changes while it is read: a process that starts or ends
// meanwhile may be missed.
std::vector<std::uint32_t> with_descendants(std::vector<std::uint32_t> pids);

}  // namespace host_inspect
