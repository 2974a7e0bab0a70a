// The walk over the descriptor links of processes (/proc/<pid>/fd) that tells
// which processes hold some sockets. The calling thread and threads of the
// core's pool take the processes in ascending PID order; a process with a
// large descriptor table is read a slice of numbers at a time by several of
// them at once. Processes that cannot be read or that exit meanwhile are
// passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace host_inspect {

// The PID of a socket that no readable process holds.
inline constexpr std::uint32_t k_no_holder = UINT32_MAX;

// The lowest PID that holds each of `inodes` (socket inodes, sorted, without
// repeats), in the same order; k_no_holder where none does. `proc_fd` is an
// open /proc. The walk stops as soon as no higher PID can change the outcome.
std::vector<std::uint32_t> walk_lowest_holders(int proc_fd, std::span<const std::uint64_t> inodes);

// One process holding one of the sockets: the index of its inode, its PID.
using HeldSocket = std::pair<std::size_t, std::uint32_t>;

// Every process among `pids` (ascending; every process when nothing) that
// holds one of `inodes`, one entry per socket it holds, sorted, without
// repeats. The walk goes to the end.
std::vector<HeldSocket> walk_every_holder(int proc_fd, std::span<const std::uint64_t> inodes,
                                          std::optional<std::vector<std::uint32_t>> pids);

}  // namespace host_inspect
