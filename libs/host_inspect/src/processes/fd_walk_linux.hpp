// The walk over the descriptor links of processes (/proc/<pid>/fd) that tells
// which processes hold some sockets. The calling thread and threads of the
// core's pool take the processes in ascending PID order; a process with a
// large descriptor table is read a slice of numbers at a time by several of
// them at once. Processes that cannot be read or that exit meanwhile are
// passed over, and those that cannot be read are named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace host_inspect {

// The PID of a socket that no readable process holds.
inline constexpr std::uint32_t k_no_holder = UINT32_MAX;

// What a walk found besides: the processes whose descriptors it was not
// allowed to read (ascending, without repeats).
struct LowestHolders {
  // The lowest PID that holds each socket, k_no_holder where none does.
  std::vector<std::uint32_t> pids;
  std::vector<std::uint32_t> unreadable;
};

// The lowest PID that holds each of `inodes` (socket inodes, sorted, without
// repeats), in the same order. `proc_fd` is an open /proc. The walk stops as
// soon as no higher PID can change the outcome.
LowestHolders walk_lowest_holders(int proc_fd, std::span<const std::uint64_t> inodes);

// One process holding one of the sockets: the index of its inode, its PID
// and the number of the descriptor that showed it.
struct HeldSocket {
  std::size_t index = 0;
  std::uint32_t pid = 0;
  std::uint32_t fd = 0;
  friend auto operator<=>(const HeldSocket&, const HeldSocket&) = default;
};

struct EveryHolder {
  std::vector<HeldSocket> found;  // sorted, without repeats
  std::vector<std::uint32_t> unreadable;
};

// Every process among `pids` (ascending; every process when nothing) that
// holds one of `inodes`, one entry per descriptor of such a socket. The walk
// goes to the end.
EveryHolder walk_every_holder(int proc_fd, std::span<const std::uint64_t> inodes,
                              std::optional<std::vector<std::uint32_t>> pids);

}  // namespace host_inspect
