// A port's holders on Windows: the PIDs of its rows in the `netstat -ano`
// table, each with the image name the scan gives it.
#include "platform_win32.hpp"
#include "port_source.hpp"
#include "windows_tools.hpp"

#include <algorithm>

namespace host_inspect {

namespace {

// The creation time of process `pid` (100 ns units since 1601); 0 when it
// cannot be read.
std::uint64_t start_time(std::uint32_t pid) {
  const UniqueHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!process || !::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
    return 0;
  }
  return static_cast<std::uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

}  // namespace

Result<PortSockets> read_port_sockets(std::uint16_t port, bool) {
  TRY_ASSIGN(auto records, read_listening_sockets(port));
  PortSockets out;
  for (auto& record : records) {
    if (record.port != port) {
      continue;
    }
    const bool known =
        std::any_of(out.holders.begin(), out.holders.end(),
                    [&record](const PortHolder& holder) { return holder.pid == record.pid; });
    if (!known) {
      PortHolder holder;
      holder.pid = record.pid;
      holder.process_name = record.process_name;
      holder.start_time = start_time(record.pid);
      out.holders.push_back(std::move(holder));
    }
    out.records.push_back(std::move(record));
  }
  std::stable_sort(out.holders.begin(), out.holders.end(),
                   [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
  return out;
}

Result<bool> port_has_listener(std::uint16_t port) {
  TRY_ASSIGN(const auto records, read_listening_sockets(port));
  return std::any_of(records.begin(), records.end(),
                     [port](const ListeningPort& record) { return record.port == port; });
}

std::vector<LingeringSocket> read_lingering_sockets(std::uint16_t) {
  // TIME_WAIT rows belong here.
  return {};
}

std::optional<ReservedPortRange> read_reserved_range(std::uint16_t port) {
  return find_port_exclusion(port);
}

}  // namespace host_inspect
