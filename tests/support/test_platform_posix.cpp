#include "test_platform.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace test_support {

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::string missing_tool_message() { return std::strerror(ENOENT); }

std::string missing_tool_error(const std::string& tool) {
  return "Cannot run " + tool + ": " + missing_tool_message();
}

}  // namespace test_support
