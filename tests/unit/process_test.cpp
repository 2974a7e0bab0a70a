// run_captured with real children.
#include "host_inspect/process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fcntl.h>

namespace host_inspect {
namespace {

Result<CapturedOutput> sh(const std::string& script) {
  const std::vector<std::string> args{"-c", script};
  return run_captured("sh", args);
}

TEST(RunCaptured, ArgumentsArriveUnchangedNeverThroughAShell) {
  const auto run = run_captured(
      "printf", std::vector<std::string>{"[%s]", "", "a b", "$HOME", "'\"", "*", "x;y|z&"});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->out, "[][a b][$HOME]['\"][*][x;y|z&]");
  EXPECT_EQ(run->exit_code, 0U);
}

TEST(RunCaptured, CollectsBothStreamsInFullAndTheExitCode) {
  // More than a pipe holds on both streams at once: reading only one would hang.
  const auto run =
      sh("head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | "
         "tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o; exit 7");
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->out, std::string(600000, 'o'));
  EXPECT_EQ(run->err, std::string(300000, 'e'));
  EXPECT_EQ(run->exit_code, 7U);
}

TEST(RunCaptured, StandardInputIsEmpty) {
  const auto run = sh("cat; echo done");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "done\n");
}

TEST(RunCaptured, ChildKilledBySignal) {
  const auto run = sh("kill -9 $$");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 128U + 9U);
}

TEST(RunCaptured, StartFailureIsTheSystemMessage) {
  const auto run = run_captured("velarion-no-such-tool", {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "No such file or directory");
}

TEST(RunCaptured, NoDescriptorOfOursLeaksIntoTheChild) {
  const int inheritable = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(inheritable, 0);
  const auto run = sh("ls /proc/self/fd");
  ::close(inheritable);
  ASSERT_TRUE(run);
  // 0, 1, 2 and the descriptor ls opens to read the directory; nothing else.
  EXPECT_EQ(run->out, "0\n1\n2\n3\n");
}

}  // namespace
}  // namespace host_inspect
