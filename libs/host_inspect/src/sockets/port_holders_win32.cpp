// A port's holders on Windows: the PIDs of its rows in the `netstat -ano`
// table, each with the image name the scan gives it, and the process's
// creation time, user and image path where this user may read them. A
// handle on each process is opened after the table was read: a process
// created before the scan began, and still running then, is the one the
// table and the snapshot named (Windows gives a PID to no new process while
// the old one runs, or while a handle on it is open).
#include "host_inspect/text.hpp"
#include "host_inspect/win32.hpp"
#include "processes/process_pin.hpp"
#include "sockets/port_source.hpp"
#include "windows/windows_tools.hpp"

#include <algorithm>
#include <vector>

namespace host_inspect {

namespace {

// "DOMAIN\user" of the process's token; empty when it cannot be read.
std::string process_user(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw_token)) {
    return {};
  }
  const UniqueHandle token(raw_token);
  DWORD size = 0;
  (void)GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
    return {};
  }
  const PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use{};
  if (!LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    return {};
  }
  const std::string account = utf8_from_wide({name, name_size});
  return domain_size == 0 ? account : utf8_from_wide({domain, domain_size}) + "\\" + account;
}

std::uint64_t ticks(const FILETIME& time) {
  return static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

// The system's clock now, in FILETIME units.
std::uint64_t now_ticks() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return ticks(now);
}

// What the pin on the holder's process says of it.
enum class Proof {
  held,       // it ran from before the scan until now: the holder
  gone,       // it has ended
  newer,      // it started after the scan began: its PID was another process's then
  no_handle,  // no handle could be had (another user's process): taken on the table's word
};

// Proves the holder (whose PID the table gave) and reads its creation time,
// user and image path, as far as they can be read.
Proof describe_holder(PortHolder& holder, const ProcessPin& pin, std::uint64_t scan_began) {
  if (!pin) {
    return Proof::no_handle;
  }
  const auto process = reinterpret_cast<HANDLE>(pin.get());
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    holder.start_time = ticks(created);
  }
  if (!pinned_process_running(pin)) {
    return Proof::gone;
  }
  if (holder.start_time > scan_began) {
    return Proof::newer;
  }
  holder.user = printable_name(process_user(process));
  std::wstring path(32768, L'\0');
  DWORD length = static_cast<DWORD>(path.size());
  if (::QueryFullProcessImageNameW(process, 0, path.data(), &length)) {
    holder.command_line = printable_name(utf8_from_wide({path.data(), length}));
  }
  return Proof::held;
}

}  // namespace

Result<PortSockets> read_port_sockets(std::optional<std::uint16_t> port, bool, bool keep_pins) {
  const std::uint64_t scan_began = now_ticks();
  TRY_ASSIGN(auto records, read_listening_sockets(port));
  struct Entry {
    PortHolder holder;
    ProcessPin pin;
  };
  std::vector<Entry> entries;
  PortSockets out;
  for (auto& record : records) {
    if (port && record.port != *port) {
      continue;
    }
    const bool known = std::any_of(entries.begin(), entries.end(), [&record](const Entry& entry) {
      return entry.holder.pid == record.pid;
    });
    if (!known) {
      Entry entry;
      entry.holder.pid = record.pid;
      entry.holder.process_name = record.process_name;
      if (record.pid != 0) {
        entry.pin = pin_process(record.pid);
      }
      switch (describe_holder(entry.holder, entry.pin, record.pid == 0 ? 0 : scan_began)) {
        case Proof::held:
        case Proof::no_handle:
          entries.push_back(std::move(entry));
          break;
        case Proof::gone:
        case Proof::newer:
          // The table's process has ended: a look a moment later lists the
          // port as it is then.
          out.between_owners = true;
          break;
      }
    }
    out.records.push_back(std::move(record));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.holder.pid < b.holder.pid; });
  for (auto& entry : entries) {
    out.holders.push_back(std::move(entry.holder));
    out.pins.push_back(std::move(entry.pin));
  }
  if (!keep_pins) {
    out.pins.clear();
  }
  return out;
}

Result<bool> port_has_listener(std::uint16_t port) {
  TRY_ASSIGN(const auto records, read_listening_sockets(port));
  return std::any_of(records.begin(), records.end(),
                     [port](const ListeningPort& record) { return record.port == port; });
}

std::vector<LingeringSocket> read_lingering_sockets(std::uint16_t port) {
  return read_netstat_lingering(port);
}

std::optional<ReservedPortRange> read_reserved_range(std::uint16_t port) {
  return find_port_exclusion(port);
}

}  // namespace host_inspect
