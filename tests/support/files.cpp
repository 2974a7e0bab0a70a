#include "files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace test_support {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::filesystem::path make_temp_dir(std::string_view prefix) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path dir = std::filesystem::temp_directory_path();
    dir /= std::string(prefix) + "-" + std::to_string(random() % 1000000000U);
    if (std::filesystem::create_directory(dir)) {
      return dir;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}

std::string read_fixture(std::string_view relative_path) {
  const std::filesystem::path path = std::filesystem::path(VC_FIXTURES) / relative_path;
  EXPECT_TRUE(std::filesystem::exists(path)) << "missing fixture " << path;
  return read_file(path);
}

std::string read_fixture_body(std::string_view relative_path) {
  std::string text = read_fixture(relative_path);
  while (text.starts_with('#')) {
    text.erase(0, text.find('\n') + 1);
  }
  return text;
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
