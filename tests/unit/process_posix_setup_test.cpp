// run_captured when setting up the child fails: the failing call is named and
// no child starts. The calls are replaced here, in this test program only, by
// ones that fail on request and otherwise hand over to the C library's.
#include "host_inspect/process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <string>

namespace {

// The call to fail next: "pipe2" (its `g_pipe2_left`-th call from now on,
// counting from 0) or "fork"; empty for none.
std::string g_failing;
int g_pipe2_left = 0;

template <typename Function>
Function* real(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int pipe2(int fds[2], int flags) {
  if (g_failing == "pipe2" && g_pipe2_left-- == 0) {
    errno = EMFILE;
    return -1;
  }
  return real<int(int*, int)>("pipe2")(fds, flags);
}

pid_t fork() {
  if (g_failing == "fork") {
    errno = EAGAIN;
    return -1;
  }
  return real<pid_t()>("fork")();
}

}  // extern "C"

namespace host_inspect {
namespace {

// The descriptors open in this process.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST(ChildSetUp, AFailedCallIsNamedStartsNoChildAndLeaksNothing) {
  struct Case {
    std::string failing;
    int pipe2_left;
    std::string message;
  };
  const Case cases[] = {
      {"pipe2", 0, "pipe2 failed: Too many open files"},
      {"pipe2", 1, "pipe2 failed: Too many open files"},
      {"pipe2", 2, "pipe2 failed: Too many open files"},
      {"fork", 0, "fork failed: Resource temporarily unavailable"},
  };
  // A child that did start would write this file.
  const std::string marker = ::testing::TempDir() + "vc-spawn-actions-child-ran";
  std::remove(marker.c_str());
  const std::vector<std::string> args{"-c", "cat; touch '" + marker + "'"};
  const std::size_t descriptors = open_descriptors();
  for (const auto& c : cases) {
    g_failing = c.failing;
    g_pipe2_left = c.pipe2_left;
    const auto run = run_captured("sh", args);
    g_failing.clear();
    ASSERT_FALSE(run) << c.failing;
    EXPECT_EQ(run.error().message, c.message);
    EXPECT_EQ(open_descriptors(), descriptors) << c.failing << " " << c.pipe2_left;
  }
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a child ran";

  // Untouched, the same call works.
  const auto run = run_captured("sh", std::vector<std::string>{"-c", "echo ok"});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->out, "ok\n");
}

}  // namespace
}  // namespace host_inspect
