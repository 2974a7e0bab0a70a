// A port's holders on Windows: the PIDs of its rows in the `netstat -ano`
// table, each with the image name the scan gives it, and the process's
// creation time, user and image path where this user may read them.
#include "host_inspect/text.hpp"
#include "host_inspect/win32.hpp"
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

// The creation time (100 ns units since 1601), user and image path of the
// holder's process, as far as they can be read.
void describe_holder(PortHolder& holder) {
  if (holder.pid == 0) {
    return;
  }
  const UniqueHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(holder.pid)));
  if (!process) {
    return;
  }
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
    holder.start_time =
        static_cast<std::uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
  }
  holder.user = printable_name(process_user(process.get()));
  std::wstring path(32768, L'\0');
  DWORD length = static_cast<DWORD>(path.size());
  if (::QueryFullProcessImageNameW(process.get(), 0, path.data(), &length)) {
    holder.command_line = printable_name(utf8_from_wide({path.data(), length}));
  }
}

}  // namespace

Result<PortSockets> read_port_sockets(std::optional<std::uint16_t> port, bool) {
  TRY_ASSIGN(auto records, read_listening_sockets(port));
  PortSockets out;
  for (auto& record : records) {
    if (port && record.port != *port) {
      continue;
    }
    const bool known =
        std::any_of(out.holders.begin(), out.holders.end(),
                    [&record](const PortHolder& holder) { return holder.pid == record.pid; });
    if (!known) {
      PortHolder holder;
      holder.pid = record.pid;
      holder.process_name = record.process_name;
      describe_holder(holder);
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
