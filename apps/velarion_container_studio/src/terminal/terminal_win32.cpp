#include "host_inspect/win32.hpp"
#include "terminal/terminal.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <mutex>

namespace studio {

namespace {

UINT g_saved_output_code_page = 0;

void restore_output_code_page() { ::SetConsoleOutputCP(g_saved_output_code_page); }

}  // namespace

bool stdout_is_terminal() {
  // GetConsoleMode, not _isatty: _isatty is true for NUL and other devices.
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !::GetConsoleMode(out, &mode)) {
    return false;
  }
  // Colour is written as ANSI sequences, which the console shows only with
  // virtual-terminal processing on; a console that refuses it gets no colour.
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::size_t terminal_window_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !::GetConsoleMode(out, &mode) ||
      !::GetConsoleScreenBufferInfo(out, &info)) {
    return 0;
  }
  return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

void prepare_console() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The program writes line feeds and UTF-8 itself: text mode would turn
    // each "\n" into "\r\n", on standard input too.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // A console shows UTF-8 only in code page 65001, and the tools that share
    // it (tasklist) then print UTF-8 too; the code page belongs to the whole
    // console, so the one found is put back at exit.
    const UINT code_page = ::GetConsoleOutputCP();
    if (code_page != 0 && code_page != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
      g_saved_output_code_page = code_page;
      std::atexit(restore_output_code_page);
    }
  });
}

}  // namespace studio
