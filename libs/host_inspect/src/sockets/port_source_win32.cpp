#include "host_inspect/text.hpp"
#include "processes/process_snapshot_win32.hpp"
#include "sockets/port_source.hpp"
#include "windows/windows_tools.hpp"

#include <tlhelp32.h>

namespace host_inspect {

Result<ProcessNameTable> names_from_process_snapshot() {
  const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    return fail_last_error("CreateToolhelp32Snapshot");
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!::Process32FirstW(snapshot.get(), &entry)) {
    return fail_last_error("Process32FirstW");
  }
  ProcessNameTable names;
  do {
    names.insert_or_assign(entry.th32ProcessID, printable_name(utf8_from_wide(entry.szExeFile)));
  } while (::Process32NextW(snapshot.get(), &entry));
  return names;
}

Result<std::vector<ListeningPort>> read_listening_sockets(std::optional<std::uint16_t>) {
  // The snapshot names processes in UTF-16, in one system call; tasklist
  // (a child process, text in a code page) only when it cannot be taken.
  auto names = names_from_process_snapshot();
  return read_netstat_sockets(names ? *names : names_from_task_list());
}

}  // namespace host_inspect
