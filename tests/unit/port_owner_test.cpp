// The `find` and `kill` reports, and termination through `taskkill`.
#include "host_inspect/port_owner.hpp"

#include "stand_in_tools.hpp"
#include "test_platform.hpp"
#include "windows_tools.hpp"

#include <gtest/gtest.h>

#include <string>

namespace host_inspect {
namespace {

const ListeningPort k_node{"TCP", "[::1]:3000", 3000, "LISTENING", 812, "node.exe"};

TEST(FindReport, FreePort) {
  EXPECT_EQ(format_find_report(8080, std::nullopt, false), "\nPort 8080 is free and not in use.\n");
  EXPECT_EQ(format_find_report(0, std::nullopt, true),
            "\n\x1b[1;32mPort 0 is free and not in use.\x1b[0m\n");
}

TEST(FindReport, PortInUse) {
  EXPECT_EQ(format_find_report(3000, k_node, false),
            "\nPORT 3000 IS IN USE:\n"
            "  Process Name : node.exe\n"
            "  PID          : 812\n"
            "  Address      : [::1]:3000\n"
            "  Protocol     : TCP\n"
            "\nTo kill this process and free the port, run:\n"
            "  velarion-container kill 3000\n\n");
  EXPECT_EQ(format_find_report(3000, k_node, true),
            "\n\x1b[1;33mPORT 3000 IS IN USE:\x1b[0m\n"
            "  Process Name : \x1b[1;32mnode.exe\x1b[0m\n"
            "  PID          : \x1b[33m812\x1b[0m\n"
            "  Address      : \x1b[37m[::1]:3000\x1b[0m\n"
            "  Protocol     : \x1b[36mTCP\x1b[0m\n"
            "\nTo kill this process and free the port, run:\n"
            "  \x1b[1;31mvelarion-container kill 3000\x1b[0m\n\n");
}

TEST(KillReport, GreenOnSuccessYellowOtherwise) {
  const KillResult killed{3000, 812, "node.exe", true,
                          "Successfully killed process 'node.exe' (PID 812) locking port 3000"};
  const KillResult free{9, 0, "", false, "Port 9 is not in use by any listening process."};
  EXPECT_EQ(format_kill_report(killed, false),
            "\nSuccessfully killed process 'node.exe' (PID 812) locking port 3000\n");
  EXPECT_EQ(format_kill_report(killed, true),
            "\n\x1b[1;32mSuccessfully killed process 'node.exe' (PID 812) locking port "
            "3000\x1b[0m\n");
  EXPECT_EQ(format_kill_report(free, true),
            "\n\x1b[33mPort 9 is not in use by any listening process.\x1b[0m\n");
}

// A stand-in `taskkill` alone on PATH, printing what Windows' prints.
class TaskKill : public test_support::StandInTools {
 protected:
  void install_taskkill(int exit_code) {
    install("taskkill", "SUCCESS: The process with PID 6392 has been terminated.\n",
            "ERROR: The process \"22524\" not found.\n", exit_code);
  }
};

TEST_F(TaskKill, ExitCodeDecidesAndItsOutputNeverShows) {
  struct Case {
    int exit_code;
    std::uint32_t pid;
    bool ok;
  };
  for (const Case c : {Case{0, 6392, true}, Case{128, 22524, false}, Case{1, 0, false}}) {
    install_taskkill(c.exit_code);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto result = terminate_with_taskkill(c.pid);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(calls("taskkill").back(), "</F></PID><" + std::to_string(c.pid) + ">");
    EXPECT_EQ(result.has_value(), c.ok) << c.exit_code;
    if (!c.ok) {
      EXPECT_EQ(result.error().message, "Failed to terminate PID " + std::to_string(c.pid));
    }
  }
}

TEST_F(TaskKill, MissingToolIsTheSystemMessage) {
  const auto result = terminate_with_taskkill(42);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, test_support::missing_tool_error("taskkill"));
}

}  // namespace
}  // namespace host_inspect
