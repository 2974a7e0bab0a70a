// Writing -o's file on every platform: a file replaced whole, a folder
// refused, and the names of this program's temporary files, which the
// clean-up of leftovers goes by.
#include "files/replace_file.hpp"

#include "files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace studio {
namespace {

namespace fs = std::filesystem;

// Writes output files in a fresh temporary folder and checks how the names of temporary files are
// built and recognised. The first test overwrites a file, tries a folder and an empty name as
// targets, then lists the folder to see that nothing else was left there. The second needs no
// files: it works on names alone.
TEST(ReplaceFile, ReplacesAFileWholeAndRefusesAFolder) {
  const fs::path dir = test_support::make_temp_dir("vc-replace-");
  const fs::path file = dir / "velarion.prom";
  ASSERT_TRUE(write_output_file(file.string(), "first\n").has_value());
  ASSERT_TRUE(write_output_file(file.string(), "second\n").has_value());
  EXPECT_EQ(test_support::read_file(file), "second\n");
  fs::create_directory(dir / "folder.prom");
  const auto folder = write_output_file((dir / "folder.prom").string(), "x");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message,
            "Cannot write " + (dir / "folder.prom").string() + ": it is a folder");
  const auto empty = write_output_file("", "x");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "Cannot write to a file without a name");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  // The refused write left the folder in place, and no temporary file remains from any of the
  // writes.
  EXPECT_EQ(names, (std::vector<std::string>{"folder.prom", "velarion.prom"}));
  fs::remove_all(dir);
}

TEST(ReplaceFile, TemporaryNamesAreKnownByTheirExactForm) {
  // The number is written as 16 lower-case hex digits with its leading zero kept, so every name
  // for one target has the same length.
  EXPECT_EQ(temporary_file_name("velarion.prom", 0x0123456789abcdefULL),
            ".velarion.prom.0123456789abcdef.tmp");
  const struct {
    const char* entry;
    bool ours;
  } cases[] = {
      {".velarion.prom.0123456789abcdef.tmp", true},
      {".velarion.prom.0000000000000000.tmp", true},
      {".velarion.prom.0123456789ABCDEF.tmp", false},
      {".velarion.prom.0123456789abcde.tmp", false},
      {".velarion.prom.0123456789abcdef0.tmp", false},
      {".velarion.prom.0123456789abcdeg.tmp", false},
      {"velarion.prom.0123456789abcdef.tmp", false},
      {".velarion.prom.0123456789abcdef.tmp~", false},
      {".other.prom.0123456789abcdef.tmp", false},
      {".velarion.prom", false},
  };
  // A near miss must be refused, since a clean-up going by this answer would take the file for its
  // own. The rows vary one thing at a time: case, 15 or 17 digits, a "g", the leading dot, a
  // trailing "~", another target.
  for (const auto& c : cases) {
    EXPECT_EQ(is_temporary_file_of(c.entry, "velarion.prom"), c.ours) << c.entry;
  }
}

}  // namespace
}  // namespace studio
