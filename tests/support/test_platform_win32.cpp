#include "host_inspect/win32.hpp"
#include "test_platform.hpp"

namespace test_support {

std::optional<std::string> get_env(const std::string& name) {
  const auto value = host_inspect::environment_variable(host_inspect::wide_from_utf8(name).c_str());
  if (!value) {
    return std::nullopt;
  }
  return host_inspect::utf8_from_wide(*value);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wide_name = host_inspect::wide_from_utf8(name);
  if (value) {
    ::SetEnvironmentVariableW(wide_name.c_str(), host_inspect::wide_from_utf8(*value).c_str());
  } else {
    ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
  }
}

std::string missing_tool_message() {
  return host_inspect::windows_error_message(ERROR_FILE_NOT_FOUND);
}

std::string missing_tool_error(const std::string& tool) {
  return "Cannot run " + tool + ": " + missing_tool_message();
}

}  // namespace test_support
