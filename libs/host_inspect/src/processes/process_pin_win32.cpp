#include "host_inspect/win32.hpp"
#include "processes/process_pin.hpp"

namespace host_inspect {

namespace {

HANDLE handle_of(const ProcessPin& pin) { return reinterpret_cast<HANDLE>(pin.get()); }

}  // namespace

void ProcessPin::close() {
  if (m_raw != k_none) {
    ::CloseHandle(reinterpret_cast<HANDLE>(m_raw));
    m_raw = k_none;
  }
}

ProcessPin pin_process(std::uint32_t pid) {
  // While a handle is open, Windows gives the PID to no other process.
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                 static_cast<DWORD>(pid));
  if (process == nullptr) {
    return {};
  }
  return ProcessPin(reinterpret_cast<std::intptr_t>(process));
}

bool pinned_process_running(const ProcessPin& pin) {
  return pin && ::WaitForSingleObject(handle_of(pin), 0) == WAIT_TIMEOUT;
}

}  // namespace host_inspect
