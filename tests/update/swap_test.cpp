// The swap of an executable file, on files of a scratch folder standing in for
// the running executable.
#include "swap.hpp"

#include "crypto.hpp"
#include "file_ops.hpp"
#include "update_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#ifdef _WIN32
#  include "host_inspect/win32.hpp"
#else
#  include <sys/file.h>
#  include <sys/stat.h>
#  include <unistd.h>

#  include <fcntl.h>
#endif

namespace {

using update_test::folder_contents;
using update_test::version_marker;
using update_test::write_file;
using Folder = std::map<std::string, std::string>;
namespace fs = std::filesystem;

// Swaps in `bytes` as the release of `version`.
host_inspect::Result<void> swap(const fs::path& exe, const std::string& bytes,
                                std::string_view version = "1.0.1") {
  return self_update::swap_executable_file(exe, bytes, version, self_update::sha256_hex(bytes));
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
  ASSERT_TRUE(swap(m_exe, "release 1.0.1"));
  EXPECT_EQ(folder_contents(m_dir.path), (Folder{{"velarion-container", "release 1.0.1"},
                                                 {"velarion-container.old", "release 1.0.0"}}));
  // The new file may be run as the old one could (0750 on POSIX).
  EXPECT_EQ(fs::status(m_exe).permissions(), mode);
}

TEST_F(SwapExecutable, AFolderUnderTheBackupNameStopsItBeforeTheExecutableMovesAndLeavesNoStaging) {
  fs::create_directories(m_dir.path / "velarion-container.old" / "inside");
  const auto swapped = swap(m_exe, "release 1.0.1");
  ASSERT_FALSE(swapped);
  // With the system's reason after it.
  EXPECT_TRUE(swapped.error().message.starts_with(
      "Failed to rename currently running executable to .old: "))
      << swapped.error().message;
  EXPECT_EQ(folder_contents(m_dir.path), (Folder{{"velarion-container", "release 1.0.0"},
                                                 {"velarion-container.old/", ""},
                                                 {"velarion-container.old/inside/", ""}}));
}

// Whoever put the file now at the executable's path (another Web HUD of the
// same program, a package manager), a release at or below its version is
// refused before anything is written.
TEST_F(SwapExecutable, NeverPutsAReleaseInPlaceOfANewerOrEqualFile) {
  const std::string in_place = "release 1.0.3" + version_marker("1.0.3");
  const struct {
    std::string version;
    bool taken;
  } cases[] = {{"1.0.1", false}, {"1.0.3", false}, {"v1.0.3.0", false}, {"1.0.4", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    write_file(m_exe, in_place);
    fs::remove(m_dir.path / "velarion-container.old");
    const std::string release = "release" + version_marker(c.version);
    const auto swapped = swap(m_exe, release, c.version);
    if (c.taken) {
      ASSERT_TRUE(swapped) << swapped.error().message;
      EXPECT_EQ(folder_contents(m_dir.path),
                (Folder{{"velarion-container", release}, {"velarion-container.old", in_place}}));
    } else {
      ASSERT_FALSE(swapped);
      EXPECT_EQ(swapped.error().message, "Available version '" + c.version +
                                             "' is not newer than '1.0.3', the version of " +
                                             m_exe.string());
      EXPECT_EQ(folder_contents(m_dir.path), (Folder{{"velarion-container", in_place}}));
    }
  }
}

#ifdef _WIN32
// Holds a file as a writer does: open, shared with no one.
struct HeldFile {
  host_inspect::UniqueHandle handle;
  explicit HeldFile(const fs::path& path)
      : handle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr)) {}
};
#else
// Holds a file as a writer does: open, with its flock.
struct HeldFile {
  int fd;
  explicit HeldFile(const fs::path& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_EQ(flock(fd, LOCK_EX), 0);
  }
  ~HeldFile() { close(fd); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
};
#endif

// What killed or failed installations left goes before the next one writes:
// exactly the updater's own names, sixteen lower-case hex digits, and only
// files that no process holds. Everything else stays.
TEST_F(SwapExecutable, RemovesOnlyTheUpdatersOwnStaleFiles) {
  for (const char* name : {".update_new_0123456789abcdef.tmp", ".update_old_fedcba9876543210.tmp",
                           ".update_new_00000000000000aa.rec"}) {
    write_file(m_dir.path / name, "left by a killed installation");
  }
  const Folder kept = {
      {".update_new_notes.tmp", "my notes"},
      {".update_new_my important notes.tmp", "my notes"},
      {".update_new_4242.tmp", "named after a process ID"},
      {".update_new_0123456789abcdef0.tmp", "17 digits"},
      {".update_new_ABCDEF0123456789.tmp", "upper case"},
      {".update_new_0123456789abcdef.tmp.keep", "another ending"},
      {".update_mid_0123456789abcdef.tmp", "another middle"},
      {".update_old_1111111111111111.tmp", "held by its writer"},
  };
  for (const auto& [name, bytes] : kept) {
    write_file(m_dir.path / name, bytes);
  }
  fs::create_directory(m_dir.path / ".update_new_7777777777777777.tmp");
  {
    const HeldFile held(m_dir.path / ".update_old_1111111111111111.tmp");
    ASSERT_TRUE(swap(m_exe, "release 1.0.1"));
  }
  Folder expected = kept;
  expected[".update_new_7777777777777777.tmp/"] = "";
  expected["velarion-container"] = "release 1.0.1";
  expected["velarion-container.old"] = "release 1.0.0";
  EXPECT_EQ(folder_contents(m_dir.path), expected);
}

TEST(SwapRecord, ReadsBackWhatItWroteAndNothingElse) {
  const self_update::SwapRecord record{"velarion-container.exe", "1.0.2", std::string(64, 'a'),
                                       157'286'400};
  const std::string text = self_update::swap_record_text(record);
  const auto read = self_update::parse_swap_record(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->executable_name, record.executable_name);
  EXPECT_EQ(read->version, record.version);
  EXPECT_EQ(read->sha256, record.sha256);
  EXPECT_EQ(read->size, record.size);
  for (const std::string& bad : {
           text.substr(0, text.size() / 2),                       // cut short by a kill
           std::string(text).replace(text.find("aaaa"), 1, "A"),  // no digest of ours
           std::string(text).replace(text.find("velarion-container.exe"), 22, "..\\x.exe"),
           std::string(text).replace(text.find("size 1"), 6, "size x"),
           std::string(""),
       }) {
    EXPECT_FALSE(self_update::parse_swap_record(bad)) << bad;
  }
}

#ifndef _WIN32
// A POSIX file name is any bytes; "\xFF" is no UTF-8.
TEST_F(SwapExecutable, ANameThatIsNoTextGivesTheBackupNameAppOld) {
  const fs::path exe = m_dir.path / "velarion-\xFF";
  fs::rename(m_exe, exe);
  ASSERT_TRUE(swap(exe, "release 1.0.1"));
  EXPECT_EQ(folder_contents(m_dir.path),
            (Folder{{"velarion-\xFF", "release 1.0.1"}, {"app.old", "release 1.0.0"}}));
}

// A hard link would share the inode and with it the setuid bit: the backup
// of a setuid or setgid program is a copy without them.
TEST_F(SwapExecutable, TheBackupNeverKeepsSetuidSetgidOrStickyBits) {
  for (const mode_t mode : {04755U, 02750U, 06755U, 01755U}) {
    SCOPED_TRACE(mode);
    write_file(m_exe, "release 1.0.0");
    ASSERT_EQ(chmod(m_exe.c_str(), mode), 0);
    ASSERT_TRUE(swap(m_exe, "release 1.0.1"));
    struct stat backup {};
    ASSERT_EQ(stat((m_dir.path / "velarion-container.old").c_str(), &backup), 0);
    EXPECT_EQ(backup.st_mode & 07777, mode & 0777);
    EXPECT_EQ(backup.st_nlink, 1U);
    EXPECT_EQ(folder_contents(m_dir.path), (Folder{{"velarion-container", "release 1.0.1"},
                                                   {"velarion-container.old", "release 1.0.0"}}));
  }
}
#endif

TEST(SwapExecutableFile, NeedsAParentFolder) {
  const auto swapped = swap("velarion-container", "new");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, "Cannot determine parent directory of current executable");
}

}  // namespace
