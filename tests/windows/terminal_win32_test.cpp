// The Windows console: colour only for a real console, binary streams, and
// the system's error texts.
#include "host_inspect/error.hpp"
#include "host_inspect/win32.hpp"
#include "terminal/colour.hpp"
#include "terminal/output.hpp"
#include "terminal/terminal.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace host_inspect {

using studio::prepare_console;
using studio::stdout_is_terminal;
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
  const std::uint32_t codes[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT};
  for (const std::uint32_t code : codes) {
    const std::string message = windows_error_message(code);
    ASSERT_FALSE(message.empty()) << code;
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    EXPECT_NE(message.back(), ' ') << message;
  }
  EXPECT_EQ(windows_error_message(0xDEADBEEFU), "Windows error 3735928559");
  EXPECT_EQ(fail_windows_call("CreatePipe", ERROR_ACCESS_DENIED).value().message,
            "CreatePipe failed: " + windows_error_message(ERROR_ACCESS_DENIED));
}

TEST(WriteWhole, AConsoleGetsCharactersBeyondAsciiWhole) {
  // A console of this test's own (Wine without a terminal gives one that
  // takes no writes, and the test has nothing to see there).
  ::FreeConsole();
  const UniqueHandle buffer(
      ::AllocConsole() ? ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                     CONSOLE_TEXTMODE_BUFFER, nullptr)
                       : INVALID_HANDLE_VALUE);
  DWORD probed = 0;
  if (!buffer || !::WriteConsoleW(buffer.get(), L" ", 1, &probed, nullptr)) {
    GTEST_SKIP() << "no console that takes writes";
  }
  ::SetConsoleCursorPosition(buffer.get(), COORD{0, 0});
  // A console in a code page of its own, as most are: its bytes would be read
  // in that code page, one character per byte.
  const UINT saved = ::GetConsoleOutputCP();
  ::SetConsoleOutputCP(437);
  HANDLE duplicate = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), buffer.get(), ::GetCurrentProcess(),
                                &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS));
  std::FILE* stream = _fdopen(_open_osfhandle(reinterpret_cast<intptr_t>(duplicate), 0), "wb");
  ASSERT_NE(stream, nullptr);
  // e acute, euro sign, a character beyond the basic plane (two UTF-16 units).
  EXPECT_TRUE(studio::write_whole(stream, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x90\xB3"));
  std::fclose(stream);
  ::SetConsoleOutputCP(saved);

  std::wstring shown(9, L' ');
  DWORD read = 0;
  ASSERT_TRUE(::ReadConsoleOutputCharacterW(buffer.get(), shown.data(),
                                            static_cast<DWORD>(shown.size()), COORD{0, 0}, &read));
  shown.resize(read);
  EXPECT_EQ(utf8_from_wide(shown), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x90\xB3");
}

}  // namespace
}  // namespace host_inspect
