// Real servers for the kill tests, started by the test and ended with it:
// the holders of one port, and how to tell that they and the port are gone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace owner_scenes {

// A server this test started: its leader is our child, `pids` every process
// that holds its port. All are ended when it goes out of scope (with
// `own_group`, the leader's whole process group).
struct Scene {
  pid_t leader = -1;
  std::vector<pid_t> pids;
  // When each of `pids` started, so that the end of the scene never
  // signals a process that took one of their PIDs after it ended.
  std::vector<std::string> starts;
  std::uint16_t port = 0;
  std::vector<std::filesystem::path> remove;  // folders of its own
  bool own_group = false;

  Scene() = default;
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;
  Scene(Scene&& other) noexcept;
  ~Scene();
};

// Makes `pids` the scene's processes, each with its start time now.
void set_pids(Scene& scene, const std::vector<pid_t>& pids);

// tests/fixtures/linux/holder_server.py with `args` ("prefork 4", "dual",
// "plain"), started through `wrapper` (unshare, setpriv …) when given.
Scene start_python(const std::vector<std::string>& args,
                   const std::vector<std::string>& wrapper = {});

// The holder server, copied into a folder every user can read.
const std::string& holder_server();

// Starts `argv` in a process group of its own, which the scene ends; its
// first line of output is "PORT PID...".
Scene start_group(const std::vector<std::string>& argv);

// A copy of the built program in a folder of the scene's own that every
// user can reach (a checkout under a private folder is out of reach).
std::string program_copy_for_everyone(Scene& scene);

// A port nothing listens on now.
std::uint16_t unused_port();

// The children of `pid`, as the kernel lists them.
std::vector<pid_t> children_of(pid_t pid);

// Whether anything listens on `port`, as ss sees it.
bool ss_lists_listener(std::uint16_t port);

// A process that has ended: gone, or a zombie no one has reaped yet.
bool ended(pid_t pid);

// Waits up to five seconds for all of `pids` to end.
bool all_ended(const std::vector<pid_t>& pids);

}  // namespace owner_scenes
