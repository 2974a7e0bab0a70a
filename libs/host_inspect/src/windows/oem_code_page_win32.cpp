#include "host_inspect/win32.hpp"
#include "windows/oem_code_page.hpp"

#include <cwchar>

namespace host_inspect {

namespace {

// The code page the console tools write in. The program's manifest makes its
// own code pages UTF-8, GetOEMCP() included; the tools run without it, in
// the OEM code page of the system's locale.
unsigned oem_code_page() {
  const unsigned own = ::GetOEMCP();
  if (own != CP_UTF8) {
    return own;
  }
  wchar_t digits[8] = {};
  if (::GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTCODEPAGE, digits, 8) > 0) {
    const unsigned system = static_cast<unsigned>(std::wcstoul(digits, nullptr, 10));
    if (system != 0) {
      return system;
    }
  }
  return 437;
}

}  // namespace

std::string decode_oem_code_page(std::string_view bytes) {
  return utf8_from_wide(wide_from_code_page(oem_code_page(), bytes));
}

}  // namespace host_inspect
