// What /proc says of one process (processes/process_facts_linux).
#include "processes/process_facts_linux.hpp"

#include <gtest/gtest.h>

namespace host_inspect {
namespace {

TEST(ImageNameTest, IsTheFileNameOfTheExecutable) {
  EXPECT_EQ(image_name_from_exe_target("/usr/bin/python3.11"), "python3.11");
  EXPECT_EQ(image_name_from_exe_target("/opt/my app/server (deleted)"), "server");
  EXPECT_EQ(image_name_from_exe_target("/usr/sbin/sshd"), "sshd");
}

}  // namespace
}  // namespace host_inspect
