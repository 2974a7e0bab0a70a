// `find` and `kill` through the built program, against listeners that the
// test's own child processes hold.
#include "listener.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <signal.h>

namespace {

using test_support::ListenerProcess;
using test_support::run_studio;

std::string in_use_report(const ListenerProcess& l, const std::string& address) {
  const std::string port = std::to_string(l.port);
  return "\nPORT " + port + " IS IN USE:\n  Process Name : " + test_support::own_image_name() +
         "\n  PID          : " + std::to_string(l.pid) + "\n  Address      : " + address + ":" +
         port + "\n  Protocol     : TCP\n\nTo kill this process and free the port, run:\n" +
         "  velarion-container kill " + port + "\n\n";
}

class OwnerCommands : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(OwnerCommands, FindNamesTheOwnerAndKillEndsIt) {
  const auto& [bind_address, shown_address] = GetParam();
  const test_support::ScopedListener listener(test_support::start_listener(bind_address));

  const auto found = run_studio({"find", std::to_string(listener.port)});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.err, "");
  EXPECT_EQ(found.out, in_use_report(listener, shown_address));

  const auto killed = run_studio({"kill", std::to_string(listener.port)});
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_EQ(killed.err, "");
  EXPECT_EQ(killed.out, "\nSuccessfully killed process '" + test_support::own_image_name() +
                            "' (PID " + std::to_string(listener.pid) + ") locking port " +
                            std::to_string(listener.port) + "\n");
  int status = 0;
  ASSERT_TRUE(test_support::wait_for_exit(listener.pid, 5000, &status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // Free; the port is the system's to hand out again at once (to another
  // test's bind of port 0, say), and such a socket is said on lines of its own.
  const auto after = run_studio({"find", std::to_string(listener.port)});
  EXPECT_TRUE(after.out.starts_with("\nPort " + std::to_string(listener.port) +
                                    " is free and not in use.\n"))
      << after.out;
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, OwnerCommands,
                         ::testing::Values(std::pair<std::string, std::string>{"127.0.0.1",
                                                                               "127.0.0.1"},
                                           std::pair<std::string, std::string>{"::1", "[::1]"}));

TEST(KillCommand, FreePortIsAYellowLineAndSuccess) {
  // A port bound but not listening: free for the kill, and held so that no
  // other process (another test's server) can listen on it meanwhile and be
  // ended in its place.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  const auto plain = run_studio({"kill", port});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "\nPort " + port + " is not in use by any listening process.\n");
  test_support::RunOptions forced;
  forced.env["CLICOLOR_FORCE"] = "1";
  const auto coloured = run_studio({"kill", port}, forced);
  EXPECT_EQ(coloured.out,
            "\n\x1b[33mPort " + port + " is not in use by any listening process.\x1b[0m\n");
  ::close(held);
}

TEST(KillCommand, ProcessesSharingAPortThroughReusePortAreAllEnded) {
  const test_support::ScopedListener first(test_support::start_listener("127.0.0.1", 0, true));
  const test_support::ScopedListener second(
      test_support::start_listener("127.0.0.1", first.port, true));
  const std::string port = std::to_string(first.port);

  const auto killed = run_studio({"kill", port});
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_EQ(killed.out.rfind("\nSuccessfully killed 2 processes locking port " + port, 0), 0U)
      << killed.out;
  int status = 0;
  EXPECT_TRUE(test_support::wait_for_exit(first.pid, 5000, &status));
  EXPECT_TRUE(test_support::wait_for_exit(second.pid, 5000, &status));
}

}  // namespace
