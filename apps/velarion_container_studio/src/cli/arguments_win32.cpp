#include "cli/arguments.hpp"
#include "host_inspect/win32.hpp"

#include <cwchar>

namespace studio {

// `argv` is in the ANSI code page, which cannot hold every name; the wide
// command line can.
std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto* units = reinterpret_cast<const char16_t*>(wide[i]);
    args.push_back(utf8_from_utf16(std::u16string_view(units, std::wcslen(wide[i]))));
  }
  LocalFree(wide);
  return args;
}

}  // namespace studio
