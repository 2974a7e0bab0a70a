// Stand-ins for command-line tools, for faults and command lines that the real
// tools cannot show on demand: copies of the stand-in program (stand_in_tool.cpp)
// under the tools' names, each with the output it is to print.
#pragma once

#include "files.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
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

  // A stand-in `name` (with ".exe" on Windows) that records its arguments,
  // prints `out` and `err` and exits with `code`.
  void install(std::string_view name, std::string_view out, std::string_view err = "",
               int code = 0);
  // The same in another directory.
  static void install_in(const std::filesystem::path& dir, std::string_view name,
                         std::string_view out, std::string_view err = "", int code = 0);

  // What the stand-in `name` does besides: "stdin" (copies its standard input
  // after its output), "handles" (says for each argument, a descriptor or
  // handle number, whether it is open), "taskkill" (ends the process named
  // after /PID, as `taskkill /F /PID n` does), "live" (leaves out the TCP rows
  // whose PID names no running process, as netstat does once it has ended),
  // "wait" (answers only once `release` has been called, at most a minute
  // later) or "leave" (starts the stand-in "straggler" beside it, waits
  // until that has recorded its call, then answers and exits without it).
  void set_mode(std::string_view name, std::string_view mode);
  // Lets the waiting stand-ins `name` answer.
  void release(std::string_view name);
  // Whether a waiting stand-in `name` lived on to answer (it writes a mark
  // once its wait is over, before it prints anything).
  bool answered(std::string_view name) const;

  // Each call of `name` as "<arg><arg>…", in call order.
  std::vector<std::string> calls(std::string_view name) const;
  static std::vector<std::string> calls_in(const std::filesystem::path& dir, std::string_view name);

  // Options for run_studio with only this directory on PATH, colour forced or not.
  RunOptions options(bool colour = false) const;

  std::filesystem::path m_dir;
  std::optional<std::string> m_saved_path;
};

}  // namespace test_support
