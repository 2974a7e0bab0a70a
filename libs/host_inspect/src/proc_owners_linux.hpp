// Which process holds each socket, found by reading the /proc/<pid>/fd links
// of every process.
#pragma once

#include <cstdint>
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

// The image name in a /proc/<pid>/exe link target: its file name, without the
// " (deleted)" the kernel adds once the file is gone.
std::string image_name_from_exe_target(std::string_view target);

}  // namespace host_inspect
