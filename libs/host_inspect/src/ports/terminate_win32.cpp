// Termination on Windows through `taskkill /F /PID n`, one holder at a time,
// with a handle on the process held meanwhile: Windows never gives a PID to
// a new process while a handle to the old one is open, so the PID that the
// tool ends is the one the scan saw.
#include "host_inspect/win32.hpp"
#include "ports/terminate.hpp"
#include "windows/windows_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tlhelp32.h>
#include <unordered_map>

namespace host_inspect {

namespace {

// The process's creation time (100 ns units since 1601); 0 when unknown.
std::uint64_t creation_time(HANDLE process) {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    return 0;
  }
  return static_cast<std::uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

bool has_ended(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

// A handle on the process at `holder`'s PID, when one can be opened, and
// whether it is not the one the scan saw (ended, or started later).
struct Pinned {
  UniqueHandle process;
  bool gone = false;
};

Pinned pin(const PortHolder& holder) {
  Pinned pinned;
  pinned.process.reset(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                     static_cast<DWORD>(holder.pid)));
  if (pinned.process) {
    pinned.gone =
        has_ended(pinned.process.get()) ||
        (holder.start_time != 0 && creation_time(pinned.process.get()) != holder.start_time);
  }
  return pinned;
}

}  // namespace

Result<void> terminate_process(std::uint32_t pid) { return terminate_with_taskkill(pid); }

Result<Ending> terminate_holder(const PortHolder& holder) {
  if (holder.pid == 0) {
    return fail(fmt::format("Failed to terminate PID {}", holder.pid));
  }
  // Where no handle can be had (another user's process, say), the tool is
  // run all the same and its exit code decides.
  const Pinned pinned = pin(holder);
  if (pinned.gone) {
    return Ending::gone;
  }
  auto ended = terminate_with_taskkill(holder.pid);
  if (!ended) {
    // The tool finds no such process when it ended meanwhile.
    if (pinned.process && has_ended(pinned.process.get())) {
      return Ending::gone;
    }
    return tl::unexpected(ended.error());
  }
  return Ending::signalled;
}

void wait_for_holders(const std::vector<PortHolder>& holders, std::chrono::milliseconds limit) {
  std::vector<UniqueHandle> handles;
  std::vector<HANDLE> waiting;
  for (const auto& holder : holders) {
    Pinned pinned = pin(holder);
    if (pinned.process && !pinned.gone && waiting.size() < MAXIMUM_WAIT_OBJECTS) {
      waiting.push_back(pinned.process.get());
      handles.push_back(std::move(pinned.process));
    }
  }
  if (!waiting.empty()) {
    ::WaitForMultipleObjects(static_cast<DWORD>(waiting.size()), waiting.data(), TRUE,
                             static_cast<DWORD>(limit.count()));
  }
}

bool holder_alive(const PortHolder& holder) {
  const Pinned pinned = pin(holder);
  return pinned.process && !pinned.gone;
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

}  // namespace host_inspect
