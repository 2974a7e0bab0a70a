// Termination on Windows through `taskkill /F /PID n`, one holder at a time,
// with the handle on the process that the scan opened held meanwhile:
// Windows never gives a PID to a new process while a handle to the old one
// is open, so the PID that the tool ends is the one the scan saw.
#include "host_inspect/text.hpp"
#include "host_inspect/win32.hpp"
#include "ports/terminate.hpp"
#include "windows/windows_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tlhelp32.h>
#include <unordered_map>

namespace host_inspect {

Result<void> terminate_process(std::uint32_t pid) { return terminate_with_taskkill(pid); }

Result<Ending> terminate_holder(const PortHolder& holder, const ProcessPin& pin) {
  if (holder.pid == 0) {
    return fail(fmt::format("Failed to terminate PID {}", holder.pid));
  }
  // Where no handle could be had (another user's process, say), the tool is
  // run all the same and its exit code decides.
  if (pin && !pinned_process_running(pin)) {
    return Ending::gone;
  }
  auto ended = terminate_with_taskkill(holder.pid);
  if (!ended) {
    // The tool finds no such process when it ended meanwhile.
    if (pin && !pinned_process_running(pin)) {
      return Ending::gone;
    }
    return tl::unexpected(ended.error());
  }
  return Ending::signalled;
}

void wait_for_pinned(const std::vector<const ProcessPin*>& pins, std::chrono::milliseconds limit) {
  std::vector<HANDLE> waiting;
  for (const ProcessPin* pin : pins) {
    if (pin != nullptr && *pin && waiting.size() < MAXIMUM_WAIT_OBJECTS) {
      waiting.push_back(reinterpret_cast<HANDLE>(pin->get()));
    }
  }
  if (!waiting.empty()) {
    ::WaitForMultipleObjects(static_cast<DWORD>(waiting.size()), waiting.data(), TRUE,
                             static_cast<DWORD>(limit.count()));
  }
}

std::string why_holder_survives(const PortHolder&) { return {}; }

std::vector<std::uint32_t> own_process_and_ancestors_here() {
  std::vector<std::uint32_t> chain{static_cast<std::uint32_t>(::GetCurrentProcessId())};
  const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    return chain;
  }
  std::unordered_map<std::uint32_t, std::uint32_t> parents;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    parents[entry.th32ProcessID] = entry.th32ParentProcessID;
  }
  // A parent that has ended leaves its PID to be reused: the chain stops at
  // the first PID seen twice, and at PID 0.
  for (;;) {
    const auto parent = parents.find(chain.back());
    if (parent == parents.end() || parent->second == 0 ||
        std::find(chain.begin(), chain.end(), parent->second) != chain.end()) {
      return chain;
    }
    chain.push_back(parent->second);
  }
}

std::optional<PortHolder> parent_process(std::uint32_t pid) {
  const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    return std::nullopt;
  }
  std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::wstring>> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    processes[entry.th32ProcessID] = {entry.th32ParentProcessID, entry.szExeFile};
  }
  const auto child = processes.find(pid);
  if (child == processes.end() || child->second.first == 0) {
    return std::nullopt;
  }
  PortHolder parent;
  parent.pid = child->second.first;
  // A parent that has ended leaves its PID to another process: named only
  // while the snapshot still lists it.
  if (const auto found = processes.find(parent.pid); found != processes.end()) {
    parent.process_name = printable_name(utf8_from_wide(found->second.second));
  }
  return parent;
}

}  // namespace host_inspect
