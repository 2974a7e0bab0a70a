// What the Windows files of the updater share: <windows.h>, UTF-16 text and
// the system's messages.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace self_update {

inline std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), units);
  return wide;
}

// UTF-8 of UTF-16 text; with `strict`, nothing when it holds an unpaired
// surrogate, else U+FFFD in its place.
inline std::optional<std::string> utf8_from_wide(std::wstring_view wide, bool strict) {
  if (wide.empty()) {
    return std::string();
  }
  const DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
  const int size = static_cast<int>(wide.size());
  const int bytes =
      WideCharToMultiByte(CP_UTF8, flags, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, flags, wide.data(), size, text.data(), bytes, nullptr, nullptr);
  return text;
}

// The system's text for an error code (GetLastError), without its line end.
inline std::string windows_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length > 0 ? utf8_from_wide({buffer, length}, false).value_or("") : "";
  LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace self_update
