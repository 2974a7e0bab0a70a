// Which process holds each socket, found by reading the /proc/<pid>/fd links
// of every process (fd_walk_linux), each holder named from /proc.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace host_inspect {

// The process that holds a socket.
struct SocketOwner {
  std::uint32_t pid = 0;                 // 0 when no readable process holds it
  std::string process_name = "Unknown";  // image name; "Unknown" when it cannot be read
};

// The owner of each of `inodes` (socket inodes, sorted, without repeats), in
// the same order: the lowest PID that holds the socket (fork children share
// their parent's), named by the file name of its executable, or by its
// command name where the executable link cannot be read. Processes that
// cannot be read or that exit meanwhile are passed over.
std::vector<SocketOwner> find_socket_owners(std::span<const std::uint64_t> inodes);

// A process that holds a socket, as the walk for every holder reads it.
struct HolderProcess {
  std::uint32_t pid = 0;
  std::string process_name = "Unknown";
  std::string command_line;      // printable, arguments joined by spaces
  std::uint64_t start_time = 0;  // clock ticks after boot; 0 when unknown
};
using SocketHolders = std::vector<HolderProcess>;  // by PID

// Where the holders of a socket are looked for.
enum class HolderSearch {
  every_process,           // all of /proc, no early stop
  owners_and_descendants,  // the lowest-PID owners (found with the early stop) and their
                           // descendants
};

// The processes that hold each of `inodes` (sorted, without repeats), in the
// same order, among those `search` names.
std::vector<SocketHolders> find_socket_holders(std::span<const std::uint64_t> inodes,
                                               HolderSearch search);

}  // namespace host_inspect
