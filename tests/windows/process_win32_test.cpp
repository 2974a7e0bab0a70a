// run_captured on Windows: quoting that CommandLineToArgvW undoes, pipes,
// inherited handles, and the PATH-only search for .exe programs.
#include "host_inspect/process.hpp"
#include "host_inspect/win32.hpp"
#include "stand_in_tools.hpp"
#include "test_platform.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace host_inspect {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// The arguments CommandLineToArgvW reads from `line`, as UTF-8.
std::vector<std::string> split_command_line(const std::wstring& line) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) {
    args.push_back(utf8_from_wide(wide[i]));
  }
  ::LocalFree(wide);
  return args;
}

const std::vector<std::string> k_hard_arguments{
    "",
    "plain",
    "a b",
    "tab\there",
    "line\nfeed",
    "quote\"inside",
    "\"",
    "\\",
    "trailing\\",
    "two trailing\\\\",
    "back\\\\\"quote",
    "C:\\Program Files\\dir\\",
    "\\\\server\\share",
    "%PATH%",
    "a&b|c^d<e>f",
    "--",
    "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
};

TEST(QuoteArgument, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(quote_argument(L"-ano"), L"-ano");
  EXPECT_EQ(quote_argument(L"a\\b"), L"a\\b");
  EXPECT_EQ(quote_argument(L""), L"\"\"");
  EXPECT_EQ(quote_argument(L"a b"), L"\"a b\"");
  EXPECT_EQ(quote_argument(L"a\"b"), L"\"a\\\"b\"");
  EXPECT_EQ(quote_argument(L"a\\\"b"), L"\"a\\\\\\\"b\"");
  EXPECT_EQ(quote_argument(L"dir\\ x\\"), L"\"dir\\ x\\\\\"");
}

TEST(QuoteArgument, CommandLineToArgvWReadsEveryArgumentBack) {
  const std::wstring program = L"C:\\Program Files\\velarion\\tool.exe";
  std::vector<std::string> expected{utf8_from_wide(program)};
  expected.insert(expected.end(), k_hard_arguments.begin(), k_hard_arguments.end());
  EXPECT_EQ(split_command_line(build_command_line(program, k_hard_arguments)), expected);
  for (const auto& arg : k_hard_arguments) {
    const std::vector<std::string> one{arg};
    EXPECT_EQ(split_command_line(build_command_line(program, one)),
              (std::vector<std::string>{utf8_from_wide(program), arg}))
        << arg;
  }
}

class RunCaptured : public test_support::StandInTools {};

TEST_F(RunCaptured, ArgumentsArriveUnchangedInAChild) {
  install("tool", "");
  const auto run = run_captured("tool", k_hard_arguments);
  ASSERT_TRUE(run) << run.error().message;
  std::string expected;
  for (const auto& arg : k_hard_arguments) {
    expected += "<" + arg + ">";
  }
  // The stand-in writes one call per line: the argument with a line feed splits it.
  EXPECT_EQ(read_file(m_dir / "tool.calls"), expected + "\n");
}

TEST_F(RunCaptured, CollectsBothStreamsInFullAndTheWholeExitCode) {
  // More than a pipe holds on both streams: the stand-in writes half of its
  // output, all of its errors, then the rest, so reading one stream after the
  // other would hang.
  const std::string out(600000, 'o');
  const std::string err(300000, 'e');
  install("tool", out, err, static_cast<int>(0xC0000005U));
  const auto run = run_captured("tool", {});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->out, out);
  EXPECT_EQ(run->err, err);
  EXPECT_EQ(run->exit_code, 0xC0000005U);
}

TEST_F(RunCaptured, StandardInputIsEmpty) {
  install("tool", "done\n");
  set_mode("tool", "stdin");
  const auto run = run_captured("tool", {});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->out, "done\n");
}

TEST_F(RunCaptured, NoInheritableHandleOfOursReachesTheChild) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const UniqueHandle event(::CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  const std::string number = std::to_string(reinterpret_cast<std::uintptr_t>(event.get()));
  install("tool", "");
  set_mode("tool", "handles");
  const auto run = run_captured("tool", std::vector<std::string>{number});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->out, number + " closed\n");
}

TEST_F(RunCaptured, AMissingProgramIsTheSystemMessage) {
  const auto run = run_captured("velarion-no-such-tool", {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message,
            "Cannot run velarion-no-such-tool: " + windows_error_message(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(run.error().message, test_support::missing_tool_error("velarion-no-such-tool"));
  EXPECT_FALSE(run.error().message.empty());
  EXPECT_NE(run.error().message.back(), '\n');
}

// Where a bare name is looked for: the absolute PATH entries, in order, and
// nowhere else; only .exe files.
class ProgramSearch : public test_support::StandInTools {
 protected:
  void SetUp() override {
    StandInTools::SetUp();
    m_cwd = test_support::make_temp_dir("vc-cwd");
    m_second = test_support::make_temp_dir("vc-path");
    m_saved_cwd = fs::current_path();
    fs::current_path(m_cwd);
  }
  void TearDown() override {
    fs::current_path(m_saved_cwd);
    fs::remove_all(m_cwd);
    fs::remove_all(m_second);
    StandInTools::TearDown();
  }
  void set_path(const std::string& value) { test_support::set_env("PATH", value); }
  // What run_captured("tool") printed, or its error message.
  std::string run_tool(std::string_view name = "tool") {
    const auto run = run_captured(name, {});
    return run ? run->out : "error: " + run.error().message;
  }

  fs::path m_cwd;
  fs::path m_second;
  fs::path m_saved_cwd;
};

TEST_F(ProgramSearch, NeverTheCurrentDirectoryNorARelativeEntry) {
  install_in(m_cwd, "tool", "planted\n");
  const std::string missing = "error: " + test_support::missing_tool_error("tool");
  set_path(m_dir.string());
  EXPECT_EQ(run_tool(), missing);
  set_path(".;" + m_dir.string() + ";;");
  EXPECT_EQ(run_tool(), missing);
  EXPECT_TRUE(calls_in(m_cwd, "tool").empty());

  install("tool", "on path\n");
  EXPECT_EQ(run_tool(), "on path\n");
  EXPECT_TRUE(calls_in(m_cwd, "tool").empty());
}

TEST_F(ProgramSearch, EntriesInOrderQuotedOrNotAndDirectoriesPassedOver) {
  install_in(m_second, "tool", "second\n");
  fs::create_directory(m_dir / "tool.exe");
  set_path(m_dir.string() + ";\"" + m_second.string() + "\"");
  EXPECT_EQ(run_tool(), "second\n");
  EXPECT_EQ(run_tool("tool.exe"), "second\n");
  EXPECT_EQ(run_tool("TOOL.EXE"), "second\n");

  fs::remove(m_dir / "tool.exe");
  install("tool", "first\n");
  EXPECT_EQ(run_tool(), "first\n");
}

TEST_F(ProgramSearch, BatchFilesNeverRun) {
  for (const char* script : {"tool.bat", "tool.cmd"}) {
    write_file(m_dir / script, "@echo planted\r\n");
  }
  const auto missing = [](const std::string& name) {
    return "error: " + test_support::missing_tool_error(name);
  };
  EXPECT_EQ(run_tool(), missing("tool"));
  EXPECT_EQ(run_tool("tool.bat"), missing("tool.bat"));
  EXPECT_EQ(run_tool("tool.cmd"), missing("tool.cmd"));
}

}  // namespace
}  // namespace host_inspect
