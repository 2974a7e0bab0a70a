// run_captured when setting up the child's standard streams fails: the
// failing call is named and no child starts with this process's own streams.
// The set-up calls are replaced here, in this test program only, by ones that
// fail on request and otherwise hand over to the C library's.
#include "host_inspect/process.hpp"

#include <gtest/gtest.h>

#include <spawn.h>

#include <cerrno>
#include <dlfcn.h>
#include <string>

namespace {

// The set-up call to fail next: "addopen", "adddup2" (the `dup2_to` target),
// "addclosefrom" or "init"; empty for none.
std::string g_failing;
int g_dup2_to = -1;

template <typename Function>
Function* real(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int posix_spawn_file_actions_init(posix_spawn_file_actions_t* actions) {
  if (g_failing == "init") {
    return ENOMEM;
  }
  return real<int(posix_spawn_file_actions_t*)>("posix_spawn_file_actions_init")(actions);
}

int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t* actions, int fd, const char* path,
                                     int flags, mode_t mode) {
  if (g_failing == "addopen") {
    return ENOMEM;
  }
  return real<int(posix_spawn_file_actions_t*, int, const char*, int, mode_t)>(
      "posix_spawn_file_actions_addopen")(actions, fd, path, flags, mode);
}

int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t* actions, int fd, int new_fd) {
  if (g_failing == "adddup2" && new_fd == g_dup2_to) {
    return EBADF;
  }
  return real<int(posix_spawn_file_actions_t*, int, int)>("posix_spawn_file_actions_adddup2")(
      actions, fd, new_fd);
}

int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t* actions, int from) {
  if (g_failing == "addclosefrom") {
    return ENOMEM;
  }
  return real<int(posix_spawn_file_actions_t*, int)>("posix_spawn_file_actions_addclosefrom_np")(
      actions, from);
}

}  // extern "C"

namespace host_inspect {
namespace {

TEST(SpawnActions, AFailedSetUpCallIsNamedAndStartsNoChild) {
  struct Case {
    std::string failing;
    int dup2_to;
    std::string message;
  };
  const Case cases[] = {
      {"init", -1, "posix_spawn_file_actions_init failed: Cannot allocate memory"},
      {"addopen", -1, "posix_spawn_file_actions_addopen(/dev/null) failed: Cannot allocate memory"},
      {"adddup2", 1, "posix_spawn_file_actions_adddup2(stdout) failed: Bad file descriptor"},
      {"adddup2", 2, "posix_spawn_file_actions_adddup2(stderr) failed: Bad file descriptor"},
      {"addclosefrom", -1,
       "posix_spawn_file_actions_addclosefrom_np failed: Cannot allocate memory"},
  };
  // A child that did start would write this file.
  const std::string marker = ::testing::TempDir() + "vc-spawn-actions-child-ran";
  std::remove(marker.c_str());
  const std::vector<std::string> args{"-c", "cat; touch '" + marker + "'"};
  for (const auto& c : cases) {
    g_failing = c.failing;
    g_dup2_to = c.dup2_to;
    const auto run = run_captured("sh", args);
    g_failing.clear();
    ASSERT_FALSE(run) << c.failing;
    EXPECT_EQ(run.error().message, c.message);
  }
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a child ran";

  // Untouched, the same call works.
  const auto run = run_captured("sh", std::vector<std::string>{"-c", "echo ok"});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->out, "ok\n");
}

}  // namespace
}  // namespace host_inspect
