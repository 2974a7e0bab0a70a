#include "stand_in_tools.hpp"

#include "files.hpp"
#include "test_platform.hpp"

#include <sstream>

namespace test_support {

namespace fs = std::filesystem;

namespace {

// `dir`/`name``suffix`, such as the file that holds a stand-in's output.
fs::path file_of(const fs::path& dir, std::string_view name, std::string_view suffix) {
  fs::path path = dir / name;
  path += suffix;
  return path;
}

}  // namespace

void StandInTools::SetUp() {
  m_dir = make_temp_dir("vc-stand-ins");
  m_saved_path = get_env("PATH");
  set_env("PATH", m_dir.string());
}

void StandInTools::TearDown() {
  set_env("PATH", m_saved_path);
  std::error_code ignored;
  fs::remove_all(m_dir, ignored);
}

void StandInTools::install(std::string_view name, std::string_view out, std::string_view err,
                           int code) {
  install_in(m_dir, name, out, err, code);
}

void StandInTools::install_in(const fs::path& dir, std::string_view name, std::string_view out,
                              std::string_view err, int code) {
  write_file(file_of(dir, name, ".out"), out);
  write_file(file_of(dir, name, ".err"), err);
  write_file(file_of(dir, name, ".code"), std::to_string(code) + "\n");
  fs::copy_file(VC_STAND_IN_TOOL, file_of(dir, name, VC_EXECUTABLE_SUFFIX),
                fs::copy_options::overwrite_existing);
}

void StandInTools::set_mode(std::string_view name, std::string_view mode) {
  write_file(file_of(m_dir, name, ".mode"), mode);
}

void StandInTools::release(std::string_view name) {
  write_file(file_of(m_dir, name, ".release"), "");
}

bool StandInTools::answered(std::string_view name) const {
  return fs::exists(file_of(m_dir, name, ".answered"));
}

std::vector<std::string> StandInTools::calls(std::string_view name) const {
  return calls_in(m_dir, name);
}

std::vector<std::string> StandInTools::calls_in(const fs::path& dir, std::string_view name) {
  std::vector<std::string> lines;
  std::istringstream text(read_file(file_of(dir, name, ".calls")));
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
