// Stand-ins for command-line tools, for faults and command lines that the real
// tools cannot show on demand; and reading test files.
#pragma once

#include "run_program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// A file under tests/fixtures, by its relative path.
std::string read_fixture(std::string_view relative_path);

// A fixture whose directory stands alone as PATH, for this process and for
// the program runs made through options().
class StandInTools : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A stand-in `name` that records its arguments, prints `out` and `err` and
  // exits with `code`.
  void install(std::string_view name, std::string_view out, std::string_view err = "",
               int code = 0);

  // Each call of `name` as "<arg><arg>…", in call order.
  std::vector<std::string> calls(std::string_view name) const;

  // Options for run_studio with only this directory on PATH, colour forced or not.
  RunOptions options(bool colour = false) const;

  std::filesystem::path m_dir;
  std::string m_saved_path;
};

}  // namespace test_support
