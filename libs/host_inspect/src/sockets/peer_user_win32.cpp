/*
 * Decides whether the client of a TCP connection may change things, by finding the process at its
 * end and comparing users. The two endpoints are looked up in the system's TCP table to get a PID,
 * the PID leads to a process token, and that token's user SID is compared with the one of this
 * process. A client with an elevated token is accepted as well. A lookup that fails on the way to
 * the tokens ends in a refusal that gives the reason.
 */
#include "host_inspect/peer_user.hpp"
#include "host_inspect/win32.hpp"

#include <fmt/format.h>

#include <winsock2.h>  // AF_INET

#include <cstddef>
#include <cstring>
#include <iphlpapi.h>
#include <vector>

namespace host_inspect {

namespace {

// A port as the TCP table holds it: in network byte order, in the low 16 bits.
DWORD table_port(std::uint16_t port) {
  // Swaps the two bytes: 8080 is 0x1F90 and becomes 0x901F.
  return static_cast<DWORD>(((port & 0xffU) << 8) | (port >> 8));
}

DWORD table_address(const Ipv4Endpoint& endpoint) {
  DWORD address = 0;
  // The four bytes are copied in the order they stand, because the table holds addresses in
  // network byte order too.
  std::memcpy(&address, endpoint.address.data(), sizeof address);
  return address;
}

// The process that holds the connection's end at `client`; 0 when the table
// names none.
Result<DWORD> owner_of(const Ipv4Endpoint& server, const Ipv4Endpoint& client) {
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    auto size = static_cast<DWORD>(buffer.size());
    const DWORD code = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET,
                                           TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (code == ERROR_INSUFFICIENT_BUFFER) {
      // The table can grow between two calls, so 4096 spare bytes are added to the size the call
      // asked for.
      buffer.resize(size + 4096);
      continue;
    }
    if (code != NO_ERROR) {
      return fail_windows_call("GetExtendedTcpTable", code);
    }
    break;
  }
  MIB_TCPTABLE_OWNER_PID header{};
  std::memcpy(&header, buffer.data(), sizeof header.dwNumEntries);
  const std::size_t first = offsetof(MIB_TCPTABLE_OWNER_PID, table);
  for (DWORD i = 0; i < header.dwNumEntries; ++i) {
    MIB_TCPROW_OWNER_PID row{};
    const std::size_t at = first + i * sizeof row;
    // Stops at a row that would reach past the buffer, whatever the entry count says.
    if (at + sizeof row > buffer.size()) {
      break;
    }
    std::memcpy(&row, buffer.data() + at, sizeof row);
    // With both ends on one machine the table has a row for each; the client's row has the client
    // as local and the server as remote, the server's row the reverse.
    if (row.dwLocalAddr == table_address(client) && row.dwLocalPort == table_port(client.port) &&
        row.dwRemoteAddr == table_address(server) && row.dwRemotePort == table_port(server.port)) {
      return row.dwOwningPid;
    }
  }
  return DWORD{0};
}

// The user SID of a token, as bytes.
Result<std::vector<char>> token_user(HANDLE token) {
  // The first call passes no buffer and is expected to fail, leaving the needed size here; a size
  // still 0 is reported as an error.
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> user(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
    return fail_windows_call("GetTokenInformation(TokenUser)", GetLastError());
  }
  return user;
}

// Each TOKEN_USER holds a pointer to a SID stored in the token's own buffer, so both vectors must
// stay alive and unchanged until EqualSid returns.
bool same_user(const std::vector<char>& a, const std::vector<char>& b) {
  TOKEN_USER first{};
  TOKEN_USER second{};
  std::memcpy(&first, a.data(), sizeof first);
  std::memcpy(&second, b.data(), sizeof second);
  return EqualSid(first.User.Sid, second.User.Sid) != FALSE;
}

// A query that fails counts as not elevated.
bool elevated(HANDLE token) {
  TOKEN_ELEVATION elevation{};
  DWORD size = sizeof elevation;
  return GetTokenInformation(token, TokenElevation, &elevation, size, &size) &&
         elevation.TokenIsElevated != 0;
}

}  // namespace

Result<void> check_peer_is_own_user(const Ipv4Endpoint& server, const Ipv4Endpoint& client) {
  const auto refused = [](const std::string& why) {
    return fail("Forbidden: " + why + ", so this client may not change anything");
  };
  auto pid = owner_of(server, client);
  if (!pid) {
    return refused("the owner of this connection cannot be read (" + pid.error().message + ")");
  }
  if (*pid == 0) {
    return refused("the system names no process for the client's end of this connection");
  }
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  HANDLE raw_token = nullptr;
  if (!process || !OpenProcessToken(process.get(), TOKEN_QUERY, &raw_token)) {
    return refused(fmt::format("the user of the client's process (PID {}) cannot be read", *pid));
  }
  const UniqueHandle token(raw_token);
  HANDLE raw_own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_own)) {
    return refused("this Web HUD's own user cannot be read");
  }
  const UniqueHandle own(raw_own);
  auto theirs = token_user(token.get());
  auto ours = token_user(own.get());
  // If either user cannot be read the SIDs are not compared, and only elevation can still admit
  // the client.
  if (theirs && ours && same_user(*theirs, *ours)) {
    return {};
  }
  if (elevated(token.get())) {
    return {};
  }
  return fail(fmt::format(
      "Forbidden: only the user that runs this Web HUD or an administrator may change anything; "
      "the client's process (PID {}) runs as another user",
      *pid));
}

}  // namespace host_inspect
