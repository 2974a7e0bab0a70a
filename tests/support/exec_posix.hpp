// What the tests' own POSIX launchers share: the environment a child gets and
// the pointer arrays that execve takes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// This process's environment as NAME=value texts, with each of `changes` set
// (a value) or removed (nullopt).
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes);

// Pointers to each of `strings`, then a null pointer; valid while `strings` is.
std::vector<char*> null_terminated(std::vector<std::string>& strings);

}  // namespace test_support
