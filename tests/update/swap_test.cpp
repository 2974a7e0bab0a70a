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

std::string staging_name() {
  return ".update_new_" + std::to_string(self_update::current_process_id()) + ".tmp";
}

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

TEST_F(SwapExecutable, AFolderUnderTheBackupNameStopsItBeforeTheExecutableMoves) {
  fs::create_directories(m_dir.path / "velarion-container.old" / "inside");
  const auto swapped = self_update::swap_executable_file(m_exe, "release 1.0.1");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, "Failed to rename currently running executable to .old");
  // The staging file is left behind.
  EXPECT_EQ(folder_contents(m_dir.path),
            (std::map<std::string, std::string>{{"velarion-container", "release 1.0.0"},
                                                {"velarion-container.old/", ""},
                                                {"velarion-container.old/inside/", ""},
                                                {staging_name(), "release 1.0.1"}}));
}

TEST_F(SwapExecutable, AFolderUnderTheStagingNameStopsItBeforeAnythingChanges) {
  fs::create_directory(m_dir.path / staging_name());
  const auto before = folder_contents(m_dir.path);
  const auto swapped = self_update::swap_executable_file(m_exe, "release 1.0.1");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, "Failed to write new binary to staging path");
  EXPECT_EQ(folder_contents(m_dir.path), before);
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
