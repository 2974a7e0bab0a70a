#include "stand_in_tools.hpp"

#include "files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdlib.h>

namespace test_support {

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// `dir`/`name``suffix`, such as the file that holds a stand-in's output.
fs::path file_of(const fs::path& dir, std::string_view name, std::string_view suffix) {
  fs::path path = dir / name;
  path += suffix;
  return path;
}

}  // namespace

void StandInTools::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "vc-stand-ins-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
  m_dir = pattern;
  const char* path = std::getenv("PATH");
  m_saved_path = path != nullptr ? path : "";
  ::setenv("PATH", m_dir.c_str(), 1);
}

void StandInTools::TearDown() {
  ::setenv("PATH", m_saved_path.c_str(), 1);
  fs::remove_all(m_dir);
}

void StandInTools::install(std::string_view name, std::string_view out, std::string_view err,
                           int code) {
  write_file(file_of(m_dir, name, ".out"), out);
  write_file(file_of(m_dir, name, ".err"), err);
  write_file(file_of(m_dir, name, ".code"), std::to_string(code) + "\n");
  fs::copy_file(fs::path(VC_FIXTURES) / "stand-in-tool", m_dir / name,
                fs::copy_options::overwrite_existing);
  fs::permissions(m_dir / name, fs::perms::owner_all);
}

std::vector<std::string> StandInTools::calls(std::string_view name) const {
  std::vector<std::string> lines;
  std::istringstream text(read_file(file_of(m_dir, name, ".calls")));
  for (std::string line; std::getline(text, line);) {
    lines.push_back(line);
  }
  return lines;
}

RunOptions StandInTools::options(bool colour) const {
  RunOptions options;
  options.env["PATH"] = m_dir.string();
  if (colour) {
    options.env["CLICOLOR_FORCE"].emplace("1");
  }
  return options;
}

}  // namespace test_support
