// Which process holds each socket, found by reading the /proc/<pid>/fd links
// of every process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// What /proc/<pid>/stat says of a process.
struct ProcessStat {
  char state = '?';          // R, S, Z, ...
  std::uint32_t parent = 0;  // 0 for the first process of a PID namespace's view
  std::uint64_t start_time = 0;
};
std::optional<ProcessStat> read_process_stat(std::uint32_t pid);

// The start time (field 22) of a /proc/<pid>/stat text, whatever the
// command name in its parentheses holds.
std::optional<std::uint64_t> parse_start_time(std::string_view stat);

// The image name in a /proc/<pid>/exe link target: its file name, without the
// " (deleted)" the kernel adds once the file is gone.
std::string image_name_from_exe_target(std::string_view target);

}  // namespace host_inspect
