// Windows tools that never answer: the scan fails within its time limit plus
// a second when netstat hangs, a hung tasklist never holds it up (names come
// from the process snapshot), and the hung tool is ended, also when the
// program itself is ended while the tool hangs; what a tool leaves behind
// when it exits is ended with it. The test build shortens the limits
// (listing 1 s).
#include "host_inspect/win32.hpp"
#include "run_program.hpp"
#include "stand_in_tools.hpp"
#include "test_platform.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HungTool : public test_support::StandInTools {
 protected:
  void SetUp() override {
#ifndef VC_TEST_SEAMS
    GTEST_SKIP() << "needs a build with VELARION_TEST_SEAMS=ON";
#endif
    StandInTools::SetUp();
    install("tasklist", "\"node.exe\",\"44336\",\"Console\",\"1\",\"105,464 K\"\r\n");
    install("netstat",
            "  TCP    0.0.0.0:3000           0.0.0.0:0              LISTENING       44336\r\n");
  }

  test_support::RunOptions hung_options() const {
    auto run_options = options();
    run_options.env["VELARION_TEST_CHILD_TIME_LIMIT_MS"] = "1000";
    return run_options;
  }

  // A stand-in that was ended while it waited never answers once released.
  void expect_ended(std::string_view name) {
    release(name);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(answered(name)) << name << " lived on";
  }
};

TEST_F(HungTool, PortsAnswersWithinTheLimit) {
  struct Case {
    std::string hung;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"tasklist", 0,
       "\n--- ACTIVE LISTENING PORTS (1) ---\n"
       "PROTO    PORT     PROCESS NAME             PID      LOCAL ADDRESS\n" +
           std::string(70, '-') +
           "\n"
           "TCP      :3000    Unknown                  44336    0.0.0.0:3000\n\n",
       ""},
      {"netstat", 1, "", "Error: netstat did not answer within 1 s; it was ended\n"},
  };
  for (const auto& c : cases) {
    set_mode("tasklist", "");
    set_mode("netstat", "");
    set_mode(c.hung, "wait");
    const auto start = Clock::now();
    const auto run = test_support::run_studio({"ports"}, hung_options());
    const auto took = Clock::now() - start;
    EXPECT_EQ(run.status, c.status) << c.hung;
    EXPECT_EQ(run.out, c.out) << c.hung;
    EXPECT_EQ(run.err, c.err) << c.hung;
    // The limit plus a second for the program, plus what Wine's process
    // starts (the program's and each tool's) take on a loaded machine; a tool
    // left to hang would take a minute.
    EXPECT_LT(took, 1s + 1s + 3s) << c.hung;
    expect_ended(c.hung);
  }
}

TEST_F(HungTool, EndingTheProgramEndsTheTool) {
  set_mode("netstat", "wait");
  const std::wstring program = host_inspect::wide_from_utf8(test_support::program_path());
  std::wstring command_line =
      host_inspect::build_command_line(program, std::vector<std::string>{"ports"});
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, nullptr, &startup, &info));
  const host_inspect::UniqueHandle process(info.hProcess);
  ::CloseHandle(info.hThread);
  const auto deadline = Clock::now() + 20s;
  while (calls("netstat").empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(calls("netstat").empty());
  std::this_thread::sleep_for(200ms);  // in its wait
  ::TerminateProcess(process.get(), 9);
  ::WaitForSingleObject(process.get(), INFINITE);
  expect_ended("netstat");
}

// A tool that answers and exits, leaving a process of its own running: the
// rest of its job is ended once it has ended.
TEST_F(HungTool, WhatAToolLeavesRunningEndsWithIt) {
  set_mode("netstat", "leave");
  install("straggler", "");
  set_mode("straggler", "wait");
  const auto run = test_support::run_studio({"ports"}, hung_options());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(":3000"), std::string::npos) << run.out;
  ASSERT_EQ(calls("straggler").size(), 1U);
  expect_ended("straggler");
}

}  // namespace
