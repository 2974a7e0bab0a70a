// run_captured with real children (processes/process_posix).
#include "files.hpp"
#include "host_inspect/process.hpp"
#include "host_inspect/work_pool.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <thread>

namespace host_inspect {
namespace {

// Runs real children through run_captured and checks their output, exit code and error message,
// and that they end at a time limit or on a cancel flag. The time-limit test has its scripts write
// their PIDs to a file; pids_in reads them back and all_gone polls /proc until none runs. The
// cancel tests depend on which thread opened a CancelScope and whether it is still open when a
// child is started.
Result<CapturedOutput> sh(const std::string& script) {
  const std::vector<std::string> args{"-c", script};
  return run_captured("sh", args);
}

TEST(RunCaptured, ArgumentsArriveUnchangedNeverThroughAShell) {
  const auto run = run_captured(
      "printf", std::vector<std::string>{"[%s]", "", "a b", "$HOME", "'\"", "*", "x;y|z&"});
  ASSERT_TRUE(run) << run.error().message;
  // printf reuses its format for each further argument, so every argument shows in its own
  // brackets, the empty one as []. A shell would have expanded $HOME and * and split the last one
  // at its semicolon.
  EXPECT_EQ(run->out, "[][a b][$HOME]['\"][*][x;y|z&]");
  EXPECT_EQ(run->exit_code, 0U);
}

TEST(RunCaptured, CollectsBothStreamsInFullAndTheExitCode) {
  // More than a pipe holds on both streams at once: reading only one would hang.
  const auto run =
      sh("head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | "
         "tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o; exit 7");
  ASSERT_TRUE(run) << run.error().message;
  // The first and third pipelines each send 300000 bytes to standard output, the second 300000 to
  // standard error.
  EXPECT_EQ(run->out, std::string(600000, 'o'));
  EXPECT_EQ(run->err, std::string(300000, 'e'));
  EXPECT_EQ(run->exit_code, 7U);
}

TEST(RunCaptured, StandardInputIsEmpty) {
  // cat returns only at end of file, so a child left with an open, silent input would hang here
  // instead of printing "done".
  const auto run = sh("cat; echo done");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "done\n");
}

TEST(RunCaptured, ChildKilledBySignal) {
  const auto run = sh("kill -9 $$");
  ASSERT_TRUE(run);
  // A death by signal is reported the way shells do it, as 128 plus the signal number: 137 for
  // SIGKILL. $$ is the shell's own PID, so the direct child is the one killed.
  EXPECT_EQ(run->exit_code, 128U + 9U);
}

TEST(RunCaptured, StartFailureIsTheSystemMessage) {
  const auto run = run_captured("velarion-no-such-tool", {});
  // A program that cannot be started gives an error, not a result with an exit code such as a
  // shell's 127.
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "Cannot run velarion-no-such-tool: No such file or directory");
}

TEST(RunCaptured, NoDescriptorOfOursLeaksIntoTheChild) {
  const int inheritable = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(inheritable, 0);
  // The descriptor is still open here and would survive exec, so ls would list it if run_captured
  // did not keep it from the child.
  const auto run = sh("ls /proc/self/fd");
  ::close(inheritable);
  ASSERT_TRUE(run);
  // 0, 1, 2 and the descriptor ls opens to read the directory; nothing else.
  EXPECT_EQ(run->out, "0\n1\n2\n3\n");
}

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The PIDs a script wrote to `file`, one per line.
std::vector<pid_t> pids_in(const std::filesystem::path& file) {
  std::istringstream text(test_support::read_file(file));
  std::vector<pid_t> pids;
  for (pid_t pid = 0; text >> pid;) {
    pids.push_back(pid);
  }
  return pids;
}

// Whether `pid` still runs: it exists and is no zombie waiting for whoever
// adopted it to reap it.
bool runs(pid_t pid) {
  const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain ") ", so the last one is sought.
  // In "42 (sleep) S 1" the state letter is two characters after it. Text without that mark counts
  // as not running.
  const auto state = stat.rfind(") ");
  return state != std::string::npos && stat.compare(state + 2, 1, "Z") != 0;
}

// True once none of `pids` runs any more.
bool all_gone(const std::vector<pid_t>& pids) {
  // One deadline covers the whole list: five seconds in all, not for each PID. Polling is needed
  // because a killed process may take a moment to disappear.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (const pid_t pid : pids) {
    while (runs(pid)) {
      if (Clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  return true;
}

TEST(RunCaptured, AtTheTimeLimitTheChildAndAllItStartedAreEnded) {
  const auto dir = test_support::make_temp_dir("vc-time-limit");
  const std::string pids = (dir / "pids").string();
  // A child that hangs with its outputs open, and one that closed them; both
  // leave a grandchild behind.
  for (const std::string& script : {
           "echo $$ >>'" + pids + "'; sleep 1000 & echo $! >>'" + pids + "'; exec sleep 1000",
           "exec >/dev/null 2>&1; echo $$ >>'" + pids + "'; sleep 1000 & echo $! >>'" + pids +
               "'; wait",
       }) {
    // The scripts append, so a file kept from the first round would make the second one read four
    // PIDs instead of two.
    std::filesystem::remove(dir / "pids");
    const auto start = Clock::now();
    const auto run = run_captured("sh", std::vector<std::string>{"-c", script}, milliseconds(700));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(run) << script;
    EXPECT_EQ(run.error().message, "sh did not answer within 700 ms; it was ended");
    // The 700 ms limit plus one second for ending the processes; the sleeps would otherwise last
    // 1000 seconds.
    EXPECT_LT(took, milliseconds(1700)) << script;
    const auto started = pids_in(dir / "pids");
    // The shell ($$) and its background sleep ($!). In the first script exec keeps the shell's
    // PID, so the first entry then names the sleep that replaced it.
    EXPECT_EQ(started.size(), 2U) << script;
    EXPECT_TRUE(all_gone(started)) << script;
  }
}

TEST(RunCaptured, WholeSecondLimitsAreNamedInSeconds) {
  const auto run =
      run_captured("sh", std::vector<std::string>{"-c", "exec sleep 1000"}, milliseconds(1000));
  ASSERT_FALSE(run);
  // 1000 ms is a whole number of seconds and reads "1 s", while the 700 ms above stays in
  // milliseconds.
  EXPECT_EQ(run.error().message, "sh did not answer within 1 s; it was ended");
}

TEST(RunCaptured, ACancelFlagEndsTheChildsOfItsThreadAndOfWorkItHandsToThePool) {
  const std::vector<std::string> hang{"-c", "exec sleep 1000"};
  CancelFlag flag;
  // Opened before the work is handed to the pool, and still open for the last run below, which
  // relies on the flag staying set.
  const CancelScope scope(flag);
  std::thread canceller([&flag] {
    std::this_thread::sleep_for(milliseconds(300));
    flag.requested = true;
  });
  const auto start = Clock::now();
  auto in_pool = start_in_pool([&hang] { return run_captured("sh", hang); },
                               Result<CapturedOutput>(CapturedOutput{}));
  const auto here = run_captured("sh", hang);
  const auto there = in_pool.get();
  const auto took = Clock::now() - start;
  canceller.join();
  for (const auto* run : {&here, &there}) {
    ASSERT_FALSE(*run);
    EXPECT_EQ(run->error().message, "sh was ended: the request was cancelled");
  }
  // The flag is set after 300 ms; the other 400 are the allowance for ending both children, the
  // pool's and this thread's.
  EXPECT_LT(took, milliseconds(300 + 400));

  // Once the flag is set, no child starts at all.
  const auto dir = test_support::make_temp_dir("vc-cancelled");
  const auto marker = dir / "ran";
  const auto after =
      run_captured("sh", std::vector<std::string>{"-c", "touch '" + marker.string() + "'"});
  ASSERT_FALSE(after);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunCaptured, AFlagOfAnotherThreadOrAnEndedScopeCancelsNothing) {
  CancelFlag flag;
  flag.requested = true;
  { const CancelScope ended(flag); }
  std::thread other([&flag] { const CancelScope scope(flag); });
  // Joining makes sure the other thread has opened and closed its scope before the run. The flag
  // was set from the start, so a scope with a lasting effect on this thread would make that run
  // fail.
  other.join();
  const auto run = run_captured("sh", std::vector<std::string>{"-c", "echo ok"});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->out, "ok\n");
}

}  // namespace
}  // namespace host_inspect
