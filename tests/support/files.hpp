// Reading test files and splitting program output into lines.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces the content of a file with `text`, byte for byte.
void write_file(const std::filesystem::path& path, std::string_view text);

// A new, empty directory under the system's temporary directory, its name
// starting with `prefix`.
std::filesystem::path make_temp_dir(std::string_view prefix);

// A file under tests/fixtures, by its relative path; a test failure when it is missing.
std::string read_fixture(std::string_view relative_path);

// A fixture whose first lines, each starting with '#', say where it came
// from: its content after them.
std::string read_fixture_body(std::string_view relative_path);

// The lines of `text`, split at line feeds only (carriage returns stay), a
// last piece without a line feed included.
std::vector<std::string> lines_of(std::string_view text);

}  // namespace test_support
