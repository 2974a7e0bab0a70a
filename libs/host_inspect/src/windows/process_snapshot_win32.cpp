#include "windows/process_snapshot_win32.hpp"

#include "host_inspect/text.hpp"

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

}  // namespace host_inspect
