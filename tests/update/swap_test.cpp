// The swap of an executable file, on files of a scratch folder standing in for
// the running executable.
#include "swap.hpp"

#include "file_ops.hpp"
#include "update_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using update_test::folder_contents;
using update_test::write_file;
namespace fs = std::filesystem;

class SwapExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    m_exe = m_dir.path / "velarion-container";
    write_file(m_exe, "release 1.0.0", fs::perms(0750));
  }
  update_test::TempDir m_dir;
  fs::path m_exe;
};

TEST_F(SwapExecutable, PutsTheNewBytesInPlaceAndKeepsTheOldAsBackup) {
  write_file(m_dir.path / "velarion-container.old", "release 0.9.0");
  const fs::perms mode = fs::status(m_exe).permissions();
  ASSERT_TRUE(self_update::swap_executable_file(m_exe, "release 1.0.1"));
  EXPECT_EQ(folder_contents(m_dir.path),
            (std::map<std::string, std::string>{{"velarion-container", "release 1.0.1"},
                                                {"velarion-container.old", "release 1.0.0"}}));
  // The new file may be run as the old one could (0750 on POSIX).
  EXPECT_EQ(fs::status(m_exe).permissions(), mode);
}

TEST_F(SwapExecutable, AFolderUnderTheBackupNameStopsItBeforeTheExecutableMovesAndLeavesNoStaging) {
  fs::create_directories(m_dir.path / "velarion-container.old" / "inside");
  const auto swapped = self_update::swap_executable_file(m_exe, "release 1.0.1");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, "Failed to rename currently running executable to .old");
  EXPECT_EQ(folder_contents(m_dir.path),
            (std::map<std::string, std::string>{{"velarion-container", "release 1.0.0"},
                                                {"velarion-container.old/", ""},
                                                {"velarion-container.old/inside/", ""}}));
}

// What killed or failed installations left goes before the next one writes;
// what only looks like it (a folder, another name) stays.
TEST_F(SwapExecutable, RemovesStaleStagingFilesOfEarlierRuns) {
  for (const char* name : {".update_new_4242.tmp", ".update_new_0123456789abcdef.tmp",
                           ".update_old_fedcba9876543210.tmp"}) {
    write_file(m_dir.path / name, "left by a killed installation");
  }
  fs::create_directory(m_dir.path / ".update_new_7.tmp");
  write_file(m_dir.path / ".update_new_.tmp.keep", "not ours");
  ASSERT_TRUE(self_update::swap_executable_file(m_exe, "release 1.0.1"));
  EXPECT_EQ(folder_contents(m_dir.path),
            (std::map<std::string, std::string>{{".update_new_.tmp.keep", "not ours"},
                                                {".update_new_7.tmp/", ""},
                                                {"velarion-container", "release 1.0.1"},
                                                {"velarion-container.old", "release 1.0.0"}}));
}

#ifndef _WIN32
// A POSIX file name is any bytes; "\xFF" is no UTF-8.
TEST_F(SwapExecutable, ANameThatIsNoTextGivesTheBackupNameAppOld) {
  const fs::path exe = m_dir.path / "velarion-\xFF";
  fs::rename(m_exe, exe);
  ASSERT_TRUE(self_update::swap_executable_file(exe, "release 1.0.1"));
  EXPECT_EQ(folder_contents(m_dir.path),
            (std::map<std::string, std::string>{{"velarion-\xFF", "release 1.0.1"},
                                                {"app.old", "release 1.0.0"}}));
}
#endif

TEST(SwapExecutableFile, NeedsAParentFolder) {
  const auto swapped = self_update::swap_executable_file("velarion-container", "new");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, "Cannot determine parent directory of current executable");
}

}  // namespace
