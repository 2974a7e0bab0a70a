#include "files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace test_support {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string read_fixture(std::string_view relative_path) {
  const std::filesystem::path path = std::filesystem::path(VC_FIXTURES) / relative_path;
  EXPECT_TRUE(std::filesystem::exists(path)) << "missing fixture " << path;
  return read_file(path);
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace test_support
