// Image names of the running processes from the system's process snapshot
// (Toolhelp), which gives them in UTF-16: no code page is involved.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/win32.hpp"
#include "windows/windows_tools.hpp"

namespace host_inspect {

// PID to image name of every process in a fresh snapshot.
[[nodiscard]] Result<ProcessNameTable> names_from_process_snapshot();

}  // namespace host_inspect
