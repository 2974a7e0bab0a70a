// What /proc says of one process: its state, parent and start time, its
// image name and command line, its real user and the container it runs in;
// and whether this program may read every process.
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

// The real user id of `pid` (the first of the four in its status); nothing
// when it cannot be read.
std::optional<std::uint32_t> read_real_uid(int proc_fd, std::uint32_t pid);

// The ID of the container whose cgroup a /proc/<pid>/cgroup text names, in
// any of the forms the engines give (".../docker-ID.scope", "/docker/ID",
// ".../libpod-ID", ".../crio-ID.scope", ".../cri-containerd-ID.scope", the
// kubepods forms, with ID 64 hexadecimal digits); empty when it names none.
// The engines' own monitors (libpod-conmon-ID) are not in their container.
std::string container_id_from_cgroup(std::string_view cgroup);

// The container `pid` runs in, from its /proc/<pid>/cgroup; empty when none.
std::string read_container_id(int proc_fd, std::uint32_t pid);

// Whether this program may read the descriptors of every process (it has
// CAP_SYS_PTRACE, as root has), so that a socket no process shows as holding
// has no holder it could see.
bool may_read_every_process();

}  // namespace host_inspect
