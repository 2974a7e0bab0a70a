#include "sockets/port_source.hpp"
#include "windows/process_snapshot_win32.hpp"
#include "windows/windows_tools.hpp"

namespace host_inspect {

Result<std::vector<ListeningPort>> read_listening_sockets(std::optional<std::uint16_t>) {
  // The snapshot names processes in UTF-16, in one system call; tasklist
  // (a child process, text in a code page) only when it cannot be taken.
  auto names = names_from_process_snapshot();
  return read_netstat_sockets(names ? *names : names_from_task_list());
}

}  // namespace host_inspect
