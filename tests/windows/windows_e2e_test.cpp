// The Windows program end to end under Wine: `ports`, `find` and `kill`
// through stand-ins for tasklist, netstat and taskkill that print real Windows
// output, against a process that really holds a port.
#include "files.hpp"
#include "host_inspect/json.hpp"
#include "platform_win32.hpp"
#include "run_program.hpp"
#include "stand_in_tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <winsock2.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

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

PortHolder start_port_holder() {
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
  const std::wstring program = host_inspect::wide_from_utf8(VC_PORT_HOLDER);
  std::wstring command_line = host_inspect::build_command_line(program, {});
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &info)) {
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
  // tasklist and netstat print the captured output of a developer's machine.
  void install_dev_machine() {
    install("tasklist", read_fixture("windows/tasklist-dev.csv"));
    install("netstat", read_fixture("windows/netstat-dev.txt"));
  }
};

TEST_F(WindowsProgram, PortsTableFromTheToolsWithIpv6OnlyListeners) {
  install_dev_machine();
  const auto run = run_studio({"ports"}, options());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, read_fixture("windows/ports-dev.txt"));
  EXPECT_EQ(calls("tasklist"), std::vector<std::string>{"</FO><CSV></NH>"});
  EXPECT_EQ(calls("netstat"), std::vector<std::string>{"<-ano>"});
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
  install("tasklist",
          read_fixture("windows/tasklist-dev.csv") +
              fmt::format("\"vc_port_holder.exe\",\"{}\",\"Console\",\"1\",\"4,212 K\"\r\n", pid));
  install("netstat",
          read_fixture("windows/netstat-dev.txt") +
              fmt::format("  TCP    127.0.0.1:{:<15} 0.0.0.0:0              LISTENING       {}\r\n",
                          port, pid));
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

TEST_F(WindowsProgram, ATaskListInTheCurrentDirectoryIsNeverRun) {
  const fs::path cwd = test_support::make_temp_dir("vc-cwd");
  install_in(cwd, "tasklist",
             "\"planted.exe\",\"1104\",\"Console\",\"1\",\"1 K\"\r\n"
             "\"planted.exe\",\"4\",\"Console\",\"1\",\"1 K\"\r\n");
  install("netstat", read_fixture("windows/netstat-dev.txt"));
  auto in_cwd = options();
  in_cwd.cwd = cwd;

  // Without a tasklist on PATH every name is unknown; the planted one never runs.
  const auto unnamed = run_studio({"ports"}, in_cwd);
  EXPECT_EQ(unnamed.status, 0) << unnamed.err;
  EXPECT_NE(unnamed.out.find(":135     Unknown                  1104"), std::string::npos)
      << unnamed.out;
  EXPECT_EQ(unnamed.out.find("planted"), std::string::npos);

  install("tasklist", read_fixture("windows/tasklist-dev.csv"));
  const auto named = run_studio({"ports"}, in_cwd);
  EXPECT_EQ(named.out, read_fixture("windows/ports-dev.txt"));
  EXPECT_TRUE(calls_in(cwd, "tasklist").empty());
  EXPECT_EQ(calls("tasklist").size(), 1U);
  fs::remove_all(cwd);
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
            "\"LISTENING\",\"pid\":1104,\"process_name\":\"svchost.exe\"}");
  EXPECT_EQ(ports[4]["local_addr"], "[::1]:5173");
  EXPECT_EQ(ports[4]["process_name"], "node.exe");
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
  const auto run = run_studio({"metrics"}, options());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
  const auto lines = test_support::lines_of(run.out);
  for (const std::string line :
       {"velarion_listening_sockets 9", "velarion_container_engine_up 0",
        "velarion_running_containers 0",
        "velarion_listening_socket{port=\"135\",address=\"0.0.0.0:135\",process=\"svchost.exe\"} 1",
        "velarion_listening_socket{port=\"5173\",address=\"[::1]:5173\",process=\"node.exe\"} 1",
        "velarion_build_info{version=\"1.0.0\"} 1"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << run.out;
  }
}

}  // namespace
