// What /proc says of one process (processes/process_facts_linux).
#include "processes/process_facts_linux.hpp"

#include <gtest/gtest.h>

#include <string>

namespace host_inspect {
namespace {

// Feeds fixed strings to two parsers, one for the target of a process's exe link and one for the
// text of its cgroup file, so no live process or container engine is needed.
TEST(ImageNameTest, IsTheFileNameOfTheExecutable) {
  EXPECT_EQ(image_name_from_exe_target("/usr/bin/python3.11"), "python3.11");
  // Linux appends " (deleted)" to the link's target once the executable is unlinked. The suffix
  // has to go, while the space in "my app" must not cut the path short.
  EXPECT_EQ(image_name_from_exe_target("/opt/my app/server (deleted)"), "server");
  EXPECT_EQ(image_name_from_exe_target("/usr/sbin/sshd"), "sshd");
}

TEST(ContainerIdTest, EveryEnginesCgroupFormNamesItsContainer) {
  const std::string id(64, 'a');
  const std::string other = "17a1faf3068fde623b04cbd0428eaa162f9f00a89dd9d51faca91c2b8b631939";
  struct Case {
    std::string cgroup;
    std::string id;
  };
  // An empty id means "in no container". The conmon row holds a full 64-digit id, so finding the
  // digits is not enough: what stands before them decides. The last rows fail on length (32 or 63
  // digits) or on upper case.
  const Case cases[] = {
      {"0::/system.slice/docker-" + id + ".scope\n", id},
      {"12:pids:/docker/" + id + "\n0::/docker/" + id + "\n", id},
      {"0::/machine.slice/libpod-" + id + ".scope/container\n", id},
      {"4:memory:/libpod_parent/libpod-" + other + "\n0::/libpod_parent/libpod-" + other + "\n",
       other},
      {"0::/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod1b2c.slice/crio-" + id +
           ".scope\n",
       id},
      {"0::/kubepods/burstable/pod0c1d2e3f-4a5b-6c7d-8e9f-0a1b2c3d4e5f/" + id + "\n", id},
      {"0::/kubepods.slice/kubepods-pod1.slice/cri-containerd-" + id + ".scope\n", id},
      // The engine's monitor is not in the container; nor is anything else.
      {"0::/machine.slice/libpod-conmon-" + id + ".scope\n", ""},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", ""},
      {"4:memory:/process_api/7550d08f17108351b4f982d9020c55d0\n", ""},
      {"0::/docker-" + id.substr(1) + ".scope\n", ""},  // 63 digits
      {"0::/docker-" + std::string(64, 'A') + ".scope\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(container_id_from_cgroup(c.cgroup), c.id) << c.cgroup;
  }
}

}  // namespace
}  // namespace host_inspect
