// Termination on Linux (ports/terminate_linux): SIGKILL, never to a process group.
#include "ports/terminate.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <signal.h>
#include <string>

namespace host_inspect {
namespace {

TEST(TerminateProcess, EndsALiveProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(terminate_process(static_cast<std::uint32_t>(child)));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(TerminateProcess, RefusesPidsThatNameGroupsOrNothing) {
  // A reaped child's PID no longer names a process.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) {
    ::_exit(0);
  }
  ::waitpid(gone, nullptr, 0);
  for (const std::uint32_t pid : {0U, static_cast<std::uint32_t>(INT_MAX) + 1U, 4294967295U,
                                  static_cast<std::uint32_t>(gone)}) {
    const auto result = terminate_process(pid);
    ASSERT_FALSE(result) << pid;
    EXPECT_EQ(result.error().message, "Failed to terminate PID " + std::to_string(pid));
  }
}

}  // namespace
}  // namespace host_inspect
