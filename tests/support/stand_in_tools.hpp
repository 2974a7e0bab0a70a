// Stand-ins for command-line tools, for faults and command lines that the real
// tools cannot show on demand.
#pragma once

#include "files.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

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
