// Which process holds each socket, found by reading the /proc/<pid>/fd links
// of every process (fd_walk_linux), each holder named from /proc.
#pragma once

#include "processes/process_pin.hpp"

#include <cstdint>
#include <optional>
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

// A process that holds a socket, proved: a pin on it was taken, then the
// descriptor that showed the socket was read again and still showed it, then
// its facts were read, and then the pin said it still ran. So everything
// here is of one process, which held the socket while it was read.
struct HolderProcess {
  std::uint32_t pid = 0;
  std::string process_name = "Unknown";
  std::string command_line;          // printable, arguments joined by spaces
  std::uint64_t start_time = 0;      // clock ticks after boot; 0 when unknown
  std::optional<std::uint32_t> uid;  // its real user
  std::string container_id;          // the container its cgroup names; empty when none
  ProcessPin pin;                    // kept only when asked for
};

// Where the holders of a socket are looked for.
enum class HolderSearch {
  every_process,           // all of /proc, no early stop
  owners_and_descendants,  // the lowest-PID owners (found with the early stop) and their
                           // descendants
};

// The holders of some sockets, as a search found them.
struct SocketHolders {
  std::vector<HolderProcess> processes;             // by PID, each proved
  std::vector<std::vector<std::size_t>> of_socket;  // per inode: indexes into `processes`
  std::vector<std::uint32_t> unreadable;            // PIDs whose descriptors were not ours to read
};

// The processes that hold each of `inodes` (sorted, without repeats), among
// those `search` names; with `keep_pins`, each with its pin.
SocketHolders find_socket_holders(std::span<const std::uint64_t> inodes, HolderSearch search,
                                  bool keep_pins);

}  // namespace host_inspect
