// The one place that includes <windows.h>: owned handles, UTF-8 and UTF-16
// conversion, and the command-line quoting that CommandLineToArgvW undoes.
#pragma once

#include "host_inspect/error.hpp"

#include <windows.h>

#include <optional>
#include <shellapi.h>  // CommandLineToArgvW, which WIN32_LEAN_AND_MEAN leaves out
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace host_inspect {

// One owned kernel handle, closed when its owner goes away. Move-only;
// nullptr and INVALID_HANDLE_VALUE hold nothing.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : m_handle(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : m_handle(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return m_handle; }
  explicit operator bool() const { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }

  // Closes what it holds and takes `handle` instead.
  void reset(HANDLE handle = nullptr) {
    if (*this) {
      ::CloseHandle(m_handle);
    }
    m_handle = handle;
  }
  // Gives up ownership without closing.
  HANDLE release() { return std::exchange(m_handle, nullptr); }

 private:
  HANDLE m_handle = nullptr;
};

// UTF-8 text as UTF-16; each invalid sequence becomes U+FFFD.
std::wstring wide_from_utf8(std::string_view text);

// Text in `code_page` (CP_UTF8, GetOEMCP() …) as UTF-16; bytes the code page
// lacks become its default character.
std::wstring wide_from_code_page(unsigned code_page, std::string_view text);

// UTF-16 text as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

// The same, or nothing when the text holds an unpaired surrogate.
std::optional<std::string> utf8_from_wide_strict(std::wstring_view text);

// An environment variable of this process, or nothing when it is not set.
std::optional<std::wstring> environment_variable(const wchar_t* name);

// One argument written so that CommandLineToArgvW (and the C runtime) read it
// back unchanged: as it is when it holds no space, tab, line feed, vertical
// tab or quote and is not empty; else in quotes, with the backslashes before a
// quote or the closing quote doubled and each quote escaped.
std::wstring quote_argument(std::wstring_view argument);

// A whole command line: `program` in quotes (a path holds no quote), then each
// of `args` converted from UTF-8 and quoted, separated by spaces.
std::wstring build_command_line(std::wstring_view program, std::span<const std::string> args);

// "`call` failed: <the system's text for GetLastError()>".
tl::unexpected<Error> fail_last_error(std::string_view call);

}  // namespace host_inspect
