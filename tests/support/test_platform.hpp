// What the tests' helpers do differently per platform.
#pragma once

#include <optional>
#include <string>

namespace test_support {

// An environment variable of this process as UTF-8, or nothing when unset.
std::optional<std::string> get_env(const std::string& name);

// Sets (a value) or removes (nullopt) an environment variable of this process,
// as the program's own lookups (PATH) see it.
void set_env(const std::string& name, const std::optional<std::string>& value);

// The message run_captured gives for a tool that is not on PATH.
std::string missing_tool_message();

// The message run_captured gives for `tool` when it is not on PATH:
// "Cannot run <tool>: " and the system's message.
std::string missing_tool_error(const std::string& tool);

}  // namespace test_support
