#include "host_inspect/error.hpp"
#include "host_inspect/win32.hpp"

#include <fmt/format.h>

namespace host_inspect {

std::string windows_error_message(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) {
    return fmt::format("Windows error {}", code);
  }
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  std::string message = utf8_from_wide(text);
  ::LocalFree(buffer);
  return message;
}

tl::unexpected<Error> fail_windows_call(std::string_view call, std::uint32_t code) {
  std::string message(call);
  message += " failed: ";
  message += windows_error_message(code);
  return fail(std::move(message));
}

}  // namespace host_inspect
