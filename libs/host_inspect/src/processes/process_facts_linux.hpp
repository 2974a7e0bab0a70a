// What /proc says of one process: its state, parent and start time, its
// image name and its command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host_inspect {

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

// The printable image name of `pid`, read under `proc_fd` (an open /proc):
// the file name of its executable, or its command name where the executable
// link cannot be read; "Unknown" when neither can.
std::string read_process_name(int proc_fd, std::uint32_t pid);

// The command line in /proc/<pid>/cmdline, printable, its arguments joined by
// spaces; empty when it cannot be read (kernel threads have none).
std::string read_command_line(int proc_fd, std::uint32_t pid);

}  // namespace host_inspect
