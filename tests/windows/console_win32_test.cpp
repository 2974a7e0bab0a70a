// The Windows console: colour only for a real console, binary streams, and
// the system's error texts.
#include "console_platform.hpp"
#include "host_inspect/console.hpp"
#include "host_inspect/error.hpp"
#include "platform_win32.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace host_inspect {
namespace {

// Standard output replaced by `handle` for the life of this object.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(HANDLE handle) : m_saved(::GetStdHandle(STD_OUTPUT_HANDLE)) {
    ::SetStdHandle(STD_OUTPUT_HANDLE, handle);
  }
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;
  ~StdoutRedirect() { ::SetStdHandle(STD_OUTPUT_HANDLE, m_saved); }

 private:
  HANDLE m_saved;
};

TEST(StdoutIsTerminal, FalseForNulAndForAFile) {
  // The C runtime's _isatty says yes to NUL, which is a character device.
  const UniqueHandle null(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(null);
  {
    const StdoutRedirect redirect(null.get());
    EXPECT_FALSE(stdout_is_terminal());
  }
  wchar_t dir[MAX_PATH + 1];
  ASSERT_NE(::GetTempPathW(MAX_PATH + 1, dir), 0U);
  const std::wstring path = std::wstring(dir) + L"vc-console-test.txt";
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file);
  {
    const StdoutRedirect redirect(file.get());
    EXPECT_FALSE(stdout_is_terminal());
  }
  file.reset();
  ::DeleteFileW(path.c_str());
}

TEST(PrepareConsole, StandardStreamsBecomeBinaryAndStaySo) {
  prepare_console();
  prepare_console();
  for (std::FILE* stream : {stdin, stdout, stderr}) {
    // _setmode gives back the mode it replaces.
    EXPECT_EQ(_setmode(_fileno(stream), _O_BINARY), _O_BINARY);
  }
}

TEST(WindowsErrorMessage, TheSystemTextWithoutItsLineBreak) {
  for (const std::uint32_t code :
       {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT}) {
    const std::string message = windows_error_message(code);
    ASSERT_FALSE(message.empty()) << code;
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    EXPECT_NE(message.back(), ' ') << message;
  }
  EXPECT_EQ(windows_error_message(0xDEADBEEFU), "Windows error 3735928559");
  EXPECT_EQ(fail_windows_call("CreatePipe", ERROR_ACCESS_DENIED).value().message,
            "CreatePipe failed: " + windows_error_message(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace host_inspect
