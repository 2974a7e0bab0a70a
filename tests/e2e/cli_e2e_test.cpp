// The command line through the built program: streams and exit statuses as a
// user sees them.
#include "run_program.hpp"
#include "stand_in_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using test_support::run_studio;

std::string read_fixture(const std::string& name) {
  return test_support::read_fixture("cli/" + name);
}

// Usage lines name the program as invoked: velarion-container.exe on Windows.
std::string program_file_name() {
  return std::filesystem::path(test_support::program_path()).filename().string();
}

TEST(CliEndToEnd, VersionGoesToStandardOutput) {
  const auto run = run_studio({"-V"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "velarion-container 1.0.0\n");
  EXPECT_EQ(run.err, "");
}

TEST(CliEndToEnd, HelpOfASubcommand) {
  const auto run = run_studio({"help", "logs"});
  EXPECT_EQ(run.status, 0);
  std::string expected = read_fixture("help_logs.txt");
  const std::string usage = "Usage: velarion-container ";
  expected.replace(expected.find(usage), usage.size(), "Usage: " + program_file_name() + " ");
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "");
}

TEST(CliEndToEnd, UsageErrorGoesToStandardErrorWithStatus2) {
  const auto run = run_studio({"find", "65536"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "error: invalid value '65536' for '<PORT>': not a port number (0 to 65535)\n"
            "\n"
            "Usage: " +
                program_file_name() +
                " find [OPTIONS] <PORT>\n"
                "\n"
                "For more information, try '--help'.\n");
}

TEST(CliEndToEnd, RootOptionBeforeTheSubcommandIsRejected) {
  const auto run = run_studio({"--port", "7000"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.substr(0, run.err.find('\n')), "error: unexpected argument '--port' found");
}

}  // namespace
