// The Windows program end to end under Wine: `ports`, `find` and `kill`
// through stand-ins for netstat and taskkill that print Windows-style output
// (hand-written: tests/fixtures/windows/README.md),
// against a process that really holds a port and is named from the system's
// process snapshot.
#include "files.hpp"
#include "host_inspect/json.hpp"
#include "host_inspect/win32.hpp"
#include "run_program.hpp"
#include "stand_in_tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <winsock2.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <winver.h>

namespace {

namespace fs = std::filesystem;
using host_inspect::UniqueHandle;
using test_support::read_fixture;
using test_support::run_studio;

// A running vc_port_holder: a Wine process listening on 127.0.0.1:port. It
// ends when its standard input closes, so it never outlives the test.
struct PortHolder {
  UniqueHandle process;
  UniqueHandle input;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
};

PortHolder start_port_holder(
    const fs::path& program = fs::path(host_inspect::wide_from_utf8(VC_PORT_HOLDER))) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read = nullptr;
  HANDLE in_write = nullptr;
  HANDLE out_read = nullptr;
  HANDLE out_write = nullptr;
  if (!::CreatePipe(&in_read, &in_write, &inheritable, 0) ||
      !::CreatePipe(&out_read, &out_write, &inheritable, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  PortHolder holder;
  holder.input.reset(in_write);
  const UniqueHandle child_in(in_read);
  const UniqueHandle out(out_read);
  UniqueHandle child_out(out_write);
  ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_in.get();
  startup.hStdOutput = child_out.get();
  startup.hStdError = child_out.get();
  std::wstring command_line = host_inspect::build_command_line(program.wstring(), {});
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.wstring().c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, nullptr, &startup, &info)) {
    throw std::runtime_error("cannot start the port holder");
  }
  holder.process.reset(info.hProcess);
  ::CloseHandle(info.hThread);
  holder.pid = info.dwProcessId;
  child_out.reset();

  std::string line;
  char c = 0;
  DWORD count = 0;
  while (::ReadFile(out.get(), &c, 1, &count, nullptr) && count == 1 && c != '\n') {
    line += c;
  }
  holder.port = static_cast<std::uint16_t>(std::stoul(line));
  return holder;
}

// The netstat row of the holder's listening socket.
std::string holder_row(const PortHolder& holder) {
  return fmt::format("  TCP    127.0.0.1:{:<15} 0.0.0.0:0              LISTENING       {}\r\n",
                     holder.port, holder.pid);
}

bool can_listen_on(std::uint16_t port) {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok =
      ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(s, 1) == 0;
  ::closesocket(s);
  return ok;
}

class WindowsProgram : public test_support::StandInTools {
 protected:
  // netstat prints a developer machine's table (written by hand), whose PIDs
  // no Wine process has (Wine's are small), so each is "Unknown"; a tasklist
  // stand-in is there, and is not needed.
  void install_dev_machine() {
    install("tasklist", read_fixture("windows/tasklist-dev.csv"));
    install("netstat", read_fixture("windows/netstat-dev.txt"));
  }
};

TEST_F(WindowsProgram, PortsTableFromNetstatWithIpv6OnlyListeners) {
  install_dev_machine();
  const auto run = run_studio({"ports"}, options());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, read_fixture("windows/ports-dev.txt"));
  EXPECT_EQ(calls("netstat"), std::vector<std::string>{"<-ano>"});
  // The names come from the process snapshot.
  EXPECT_TRUE(calls("tasklist").empty());
}

TEST_F(WindowsProgram, ARealProcessIsNamedFromTheSnapshotInAGermanTable) {
  // Wine's own tasklist, which prints nothing, stays on PATH: only the
  // snapshot can name the holder, whose image name is not ASCII.
  const std::string name = "caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC-holder.exe";  // 20 cells
  const fs::path dir = test_support::make_temp_dir("vc-holder");
  const fs::path program = dir / host_inspect::wide_from_utf8(name);
  fs::copy_file(host_inspect::wide_from_utf8(VC_PORT_HOLDER), program);
  PortHolder holder = start_port_holder(program);
  const std::string port = std::to_string(holder.port);
  const std::string pid = std::to_string(holder.pid);
  install("netstat", read_fixture("windows/netstat-de.cp850.txt") +
                         fmt::format("  TCP    127.0.0.1:{:<13} 0.0.0.0:0              "
                                     "ABH\x99REN         {}\r\n",
                                     port, pid));
  auto with_wine_tools = options();
  with_wine_tools.env["PATH"] = m_dir.string() + ";C:\\windows\\system32";

  const auto ports = run_studio({"ports"}, with_wine_tools);
  EXPECT_EQ(ports.status, 0) << ports.err;
  EXPECT_EQ(
      ports.out,
      "\n--- ACTIVE LISTENING PORTS (6) ---\n"
      "PROTO    PORT     PROCESS NAME             PID      LOCAL ADDRESS\n"
      "----------------------------------------------------------------------\n"
      "TCP      :135     Unknown                  21104    0.0.0.0:135\n"
      "TCP      :445     Unknown                  4        0.0.0.0:445\n"
      "TCP      :3000    Unknown                  29320    127.0.0.1:3000\n"
      "TCP      :5173    Unknown                  29320    [::1]:5173\n"
      "TCP      :5432    Unknown                  25844    0.0.0.0:5432\n" +
          fmt::format("TCP      {:<8} {}     {:<8} 127.0.0.1:{}\n\n", ":" + port, name, pid, port));

  const auto found = run_studio({"find", port}, with_wine_tools);
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("  Process Name : " + name + "\n  PID          : " + pid + "\n"),
            std::string::npos)
      << found.out;
  holder.input.reset();  // the holder ends when its standard input does
  ::WaitForSingleObject(holder.process.get(), 10000);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

TEST_F(WindowsProgram, ToAFileNoColourAndLineFeedsStayBare) {
  install_dev_machine();
  auto to_file = options();
  to_file.stdout_file = m_dir / "out.txt";
  const auto ports = run_studio({"ports"}, to_file);
  EXPECT_EQ(ports.status, 0) << ports.err;
  EXPECT_EQ(ports.out, read_fixture("windows/ports-dev.txt"));
  EXPECT_EQ(ports.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(ports.out.find('\r'), std::string::npos);

  const auto version = run_studio({"-V"}, to_file);
  EXPECT_EQ(version.out, "velarion-container 1.0.0\n");
  // Standard error is written as bytes too.
  const auto usage = run_studio({"find"}, to_file);
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err.find('\r'), std::string::npos) << usage.err;
}

TEST_F(WindowsProgram, FindAndKillAProcessThatHoldsAPort) {
  const PortHolder holder = start_port_holder();
  const std::string port = std::to_string(holder.port);
  const std::string pid = std::to_string(holder.pid);
  install("netstat", read_fixture("windows/netstat-dev.txt") + holder_row(holder));
  set_mode("netstat", "live");
  install("taskkill", "");
  set_mode("taskkill", "taskkill");

  const auto found = run_studio({"find", port}, options());
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, "\nPORT " + port +
                           " IS IN USE:\n"
                           "  Process Name : vc_port_holder.exe\n"
                           "  PID          : " +
                           pid + "\n  Address      : 127.0.0.1:" + port +
                           "\n  Protocol     : TCP\n"
                           "\nTo kill this process and free the port, run:\n"
                           "  velarion-container kill " +
                           port + "\n\n");

  const auto killed = run_studio({"kill", port}, options());
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_EQ(killed.err, "");
  EXPECT_EQ(killed.out, "\nSuccessfully killed process 'vc_port_holder.exe' (PID " + pid +
                            ") locking port " + port + "\n");
  EXPECT_EQ(calls("taskkill"), std::vector<std::string>{"</F></PID><" + pid + ">"});
  ASSERT_EQ(::WaitForSingleObject(holder.process.get(), 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  ::GetExitCodeProcess(holder.process.get(), &code);
  EXPECT_EQ(code, 1U);  // TerminateProcess's code, not the holder's own exit
  EXPECT_TRUE(can_listen_on(holder.port));
}

TEST_F(WindowsProgram, KillEndsEveryHolderOfThePortOneHandleEach) {
  // Two real Wine processes of this test, both listed as holders of the
  // first one's port (as a server and a child that inherited its socket).
  // The table lists the higher PID first: the first row's owner is the one
  // named, whatever the order of the PIDs Wine gave.
  const PortHolder first = start_port_holder();
  const PortHolder second = start_port_holder();
  const std::string port = std::to_string(first.port);
  const std::string a = std::to_string(first.pid);
  const std::string b = std::to_string(second.pid);
  const std::string& high = first.pid > second.pid ? a : b;
  const std::string& low = first.pid > second.pid ? b : a;
  install("tasklist", fmt::format("\"vc_port_holder.exe\",\"{}\",\"Console\",\"1\",\"4,212 K\"\r\n"
                                  "\"vc_port_holder.exe\",\"{}\",\"Console\",\"1\",\"4,212 K\"\r\n",
                                  a, b));
  install("netstat",
          fmt::format("  TCP    127.0.0.1:{0:<15} 0.0.0.0:0              LISTENING       {1}\r\n"
                      "  TCP    127.0.0.1:{0:<15} 0.0.0.0:0              LISTENING       {2}\r\n",
                      port, high, low));
  set_mode("netstat", "live");
  install("taskkill", "");
  set_mode("taskkill", "taskkill");

  const auto found = run_studio({"find", port}, options());
  EXPECT_NE(found.out.find("  PID          : " + high + "\n"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("  Also held by: PID " + low + " (vc_port_holder.exe)"),
            std::string::npos)
      << found.out;

  const auto killed = run_studio({"kill", port}, options());
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_EQ(killed.out.rfind("\nSuccessfully killed 2 processes locking port " + port + ": ", 0),
            0U)
      << killed.out;
  auto calls_made = calls("taskkill");
  std::sort(calls_made.begin(), calls_made.end());
  std::vector<std::string> expected{"</F></PID><" + a + ">", "</F></PID><" + b + ">"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(calls_made, expected);
  EXPECT_EQ(::WaitForSingleObject(first.process.get(), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(::WaitForSingleObject(second.process.get(), 10000), WAIT_OBJECT_0);
}

TEST_F(WindowsProgram, AToolInTheCurrentDirectoryIsNeverRun) {
  const fs::path cwd = test_support::make_temp_dir("vc-cwd");
  install_in(cwd, "netstat",
             "  TCP    0.0.0.0:1              0.0.0.0:0              LISTENING       4\r\n");
  auto in_cwd = options();
  in_cwd.cwd = cwd;

  // Without a netstat on PATH the scan fails; the planted one never runs.
  const auto missing = run_studio({"ports"}, in_cwd);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");

  install_dev_machine();
  const auto listed = run_studio({"ports"}, in_cwd);
  EXPECT_EQ(listed.out, read_fixture("windows/ports-dev.txt"));
  EXPECT_TRUE(calls_in(cwd, "netstat").empty());
  EXPECT_EQ(calls("netstat").size(), 1U);
  fs::remove_all(cwd);
}

TEST_F(WindowsProgram, FindOnAFreePortInAnExcludedRangeSaysWhyItCannotBeBound) {
  install_dev_machine();
  install("netsh", read_fixture("windows/netsh-excludedportrange-de.cp850.txt"));
  const auto reserved = run_studio({"find", "50010"}, options());
  EXPECT_EQ(reserved.status, 0) << reserved.err;
  EXPECT_EQ(reserved.out,
            "\nPort 50010 is free and not in use.\n"
            "  But Windows excludes it from use: it lies in the excluded IPv4 range 50000-50059,\n"
            "  so a server cannot bind it.\n"
            "  Reserved by: an administered exclusion (*), added by an administrator or an\n"
            "  installer with `netsh int ipv4 add excludedportrange`.\n"
            "  Ways out: use a port outside 50000-50059, or, as administrator, remove the range:\n"
            "    netsh int ipv4 delete excludedportrange protocol=tcp startport=50000 "
            "numberofports=60\n"
            "\n");
  EXPECT_EQ(calls("netsh").front(), "<interface><ipv4><show><excludedportrange><protocol=tcp>");

  // Outside every range, and on a port that is served, `find` says what it always said.
  const auto free = run_studio({"find", "50060"}, options());
  EXPECT_EQ(free.out, "\nPort 50060 is free and not in use.\n");
  const auto served = run_studio({"find", "5173"}, options());
  EXPECT_EQ(served.out.find("Windows excludes"), std::string::npos) << served.out;
  EXPECT_EQ(calls("netsh").size(), 3U);  // 50010 in IPv4, 50060 in both families, 5173 never
}

// What a new Winsock server on 127.0.0.1:port meets now, with SO_REUSEADDR
// or without: 0 it listens, else the error.
int listen_error(std::uint16_t port, bool reuse) {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const BOOL on = reuse ? TRUE : FALSE;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok =
      ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(s, 1) == 0;
  const int error = ok ? 0 : ::WSAGetLastError();
  ::closesocket(s);
  return error;
}

// A port left with a connection in TIME_WAIT by a server of this process
// that closed first; the server set no SO_REUSEADDR.
std::uint16_t port_in_time_wait() {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET server = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(server, 1);
  ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const SOCKET accepted = ::accept(server, nullptr, nullptr);
  ::closesocket(accepted);
  char byte = 0;
  ::recv(client, &byte, 1, 0);
  ::closesocket(client);
  ::closesocket(server);
  return ntohs(address.sin_port);
}

TEST_F(WindowsProgram, FindOnAFreePortSaysWhatItsLingeringRowsMeanAsABindFindsIt) {
  // netstat lists two closed connections of the port in TIME_WAIT; the
  // sentence on them is what a new server really meets there.
  const std::uint16_t port = port_in_time_wait();
  const std::string text = std::to_string(port);
  install("netstat",
          read_fixture("windows/netstat-dev.txt") +
              fmt::format("  TCP    127.0.0.1:{0:<15} 127.0.0.1:50311        TIME_WAIT       0\r\n"
                          "  TCP    127.0.0.1:{0:<15} 127.0.0.1:50312        TIME_WAIT       0\r\n",
                          port));
  const bool plain = listen_error(port, false) == 0;
  const bool reuse = listen_error(port, true) == 0;
  const std::string sentence =
      plain   ? "a closed connection the system keeps a while; a new server can listen now"
      : reuse ? "a server that sets SO_REUSEADDR can listen now; one without it gets EADDRINUSE "
                "until the system drops it"
              : "no server can listen until the system drops it, SO_REUSEADDR or not (the socket "
                "that left it did not set it)";
  const auto found = run_studio({"find", text}, options());
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, "\nPort " + text + " is free and not in use.\n  2 sockets in TIME_WAIT: " +
                           sentence + "\n\n");
}

TEST_F(WindowsProgram, ANetstatThatFailsIsAnErrorNotAnEmptyMachine) {
  install("netstat", "", "The requested operation requires elevation.\r\n", 1);
  const auto ports = run_studio({"ports"}, options());
  EXPECT_EQ(ports.status, 1);
  EXPECT_EQ(ports.out, "");
  EXPECT_EQ(ports.err,
            "Error: netstat -ano failed with exit status 1: The requested operation requires "
            "elevation.\n");
}

TEST_F(WindowsProgram, ContainersAndLogsThroughTheClient) {
  install("docker", read_fixture("containers/docker_ps_crlf.txt"));
  const auto listed = run_studio({"containers"}, options());
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "\n--- RUNNING CONTAINERS (2) ---\n"
            "db [3f4e5d6c7b8a] postgres:16 -> Ports: 0.0.0.0:5432->5432/tcp, [::]:5432->5432/tcp\n"
            "cache [9a8b7c6d5e4f] redis:7 -> Ports: \n"
            "\n");

  install("docker", "ready\r\n", "warning\r\n");
  const auto logs = run_studio({"logs", "db", "-t", "7"}, options());
  EXPECT_EQ(logs.status, 0) << logs.err;
  EXPECT_EQ(logs.out, "\n--- LOGS FOR 'db' (TAIL 7) ---\nready\r\n\nwarning\r\n\n\n");
  EXPECT_EQ(calls("docker").back(), "<logs><--tail><7><--><db>");
}

TEST_F(WindowsProgram, UnicodeArgumentsReachTheToolAndTheReportUnchanged) {
  // The command line arrives as UTF-16, is read as UTF-8 and goes out as UTF-16 again.
  const std::string name = "caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x90\xB3";
  install("docker", "");
  const auto logs = run_studio({"logs", name}, options());
  EXPECT_EQ(logs.status, 0) << logs.err;
  EXPECT_EQ(logs.out, "\n--- LOGS FOR '" + name + "' (TAIL 50) ---\n\n\n");
  EXPECT_EQ(calls("docker"), std::vector<std::string>{"<logs><--tail><50><--><" + name + ">"});
}

// A string of the program's version information, as Explorer reads it.
std::string version_string(const std::vector<char>& info, const wchar_t* name) {
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  void* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0) {
    return "";
  }
  return host_inspect::utf8_from_wide(std::wstring(static_cast<const wchar_t*>(value), length - 1));
}

TEST(WindowsExecutable, CarriesVersionInformationAnIconAndAManifest) {
  const std::wstring program = host_inspect::wide_from_utf8(VC_PROGRAM);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(program.c_str(), &ignored);
  ASSERT_GT(size, 0U);
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(program.c_str(), 0, size, info.data()));
  EXPECT_EQ(version_string(info, L"FileVersion"), VC_PROJECT_VERSION);
  EXPECT_EQ(version_string(info, L"ProductVersion"), VC_PROJECT_VERSION);
  EXPECT_EQ(version_string(info, L"ProductName"), "Velarion Container & Process Studio");
  EXPECT_EQ(version_string(info, L"FileDescription"), "Velarion Container & Process Studio");

  const HMODULE image = ::LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(image, nullptr);
  EXPECT_NE(::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr);  // icon
  const HRSRC manifest = ::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(manifest, nullptr);
  const std::string text(static_cast<const char*>(::LockResource(::LoadResource(image, manifest))),
                         ::SizeofResource(image, manifest));
  EXPECT_NE(text.find(">UTF-8</activeCodePage>"), std::string::npos);
  ::FreeLibrary(image);
}

// ---- For scripts and monitoring ---------------------------------------------

TEST_F(WindowsProgram, PortsJsonHasTheTableRecords) {
  install_dev_machine();
  const auto run = run_studio({"ports", "--json"}, options(true));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(run.out.ends_with("]\n")) << run.out;
  EXPECT_EQ(run.out.find_first_of("\r\x1b"), std::string::npos) << run.out;
  const auto ports = host_inspect::RecordJson::parse(run.out);
  ASSERT_EQ(ports.size(), 9U) << run.out;
  EXPECT_EQ(ports[0].dump(),
            "{\"protocol\":\"TCP\",\"local_addr\":\"0.0.0.0:135\",\"port\":135,\"state\":"
            "\"LISTENING\",\"pid\":21104,\"process_name\":\"Unknown\"}");
  EXPECT_EQ(ports[4]["local_addr"], "[::1]:5173");
  EXPECT_EQ(ports[4]["pid"], 29320);

  // A process that runs is named in its record.
  const PortHolder holder = start_port_holder();
  install("netstat", read_fixture("windows/netstat-dev.txt") + holder_row(holder));
  const auto named = run_studio({"ports", "--json"}, options());
  const auto records = host_inspect::RecordJson::parse(named.out);
  const auto at = std::find_if(records.begin(), records.end(),
                               [&](const auto& record) { return record["port"] == holder.port; });
  ASSERT_NE(at, records.end()) << named.out;
  EXPECT_EQ((*at)["pid"], holder.pid);
  EXPECT_EQ((*at)["process_name"], "vc_port_holder.exe");
}

TEST_F(WindowsProgram, WidePortsNameTheHoldersImage) {
  const PortHolder holder = start_port_holder();
  const std::string port = std::to_string(holder.port);
  const std::string pid = std::to_string(holder.pid);
  install("tasklist",
          fmt::format("\"vc_port_holder.exe\",\"{}\",\"Console\",\"1\",\"4,212 K\"\r\n", pid));
  install("netstat",
          fmt::format("\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign "
                      "Address        State           PID\r\n"
                      "  TCP    127.0.0.1:{:<15} 0.0.0.0:0              LISTENING       {}\r\n",
                      port, pid));
  const auto json = run_studio({"ports", "-w", "--json"}, options());
  EXPECT_EQ(json.status, 0) << json.err;
  const auto ports = host_inspect::RecordJson::parse(json.out);
  ASSERT_EQ(ports.size(), 1U) << json.out;
  EXPECT_EQ(ports[0]["pid"], holder.pid);
  const std::string image = ports[0]["command_line"].get<std::string>();
  EXPECT_TRUE(image.ends_with("\\vc_port_holder.exe")) << json.out;
  EXPECT_NE(ports[0]["user"], "") << json.out;

  const auto table = run_studio({"ports", "--wide"}, options());
  EXPECT_EQ(table.status, 0) << table.err;
  const auto lines = test_support::lines_of(table.out);
  ASSERT_GE(lines.size(), 5U) << table.out;
  EXPECT_TRUE(lines[2].ends_with(" COMMAND")) << table.out;
  EXPECT_TRUE(lines[4].starts_with("TCP      :" + port + " ")) << table.out;
  EXPECT_TRUE(lines[4].ends_with(" " + image)) << table.out;
}

TEST_F(WindowsProgram, MetricsOfTheTable) {
  install_dev_machine();
  const PortHolder holder = start_port_holder();
  const std::string port = std::to_string(holder.port);
  install("netstat", read_fixture("windows/netstat-dev.txt") + holder_row(holder));
  const auto run = run_studio({"metrics"}, options());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
  const auto lines = test_support::lines_of(run.out);
  for (const std::string& line :
       {std::string("velarion_listening_sockets 14"), std::string("velarion_container_engine_up 0"),
        std::string("velarion_running_containers 0"),
        std::string("velarion_listening_socket_info{port=\"135\",address=\"0.0.0.0:135\","
                    "process=\"Unknown\"} 1"),
        "velarion_listening_socket_info{port=\"" + port + "\",address=\"127.0.0.1:" + port +
            "\",process=\"vc_port_holder.exe\"} 1",
        std::string("velarion_build_info{version=\"1.0.0\"} 1")}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << run.out;
  }
}

}  // namespace
