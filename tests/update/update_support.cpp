#include "update_support.hpp"

#include "files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace update_test {

TempDir::TempDir() : path(fs::canonical(test_support::make_temp_dir("vc-update"))) {}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

void write_file(const fs::path& path, std::string_view bytes, fs::perms mode) {
  test_support::write_file(path, bytes);
  ASSERT_EQ(test_support::read_file(path), bytes) << "cannot write " << path;
  fs::permissions(path, mode);
}

std::map<std::string, std::string> folder_contents(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).generic_string();
    if (entry.is_directory()) {
      contents[name + "/"] = "";
    } else {
      contents[name] = test_support::read_file(entry.path());
    }
  }
  return contents;
}

fs::path fixture_path(std::string_view name) { return fs::path(VC_FIXTURES) / "update" / name; }

std::string version_marker(std::string_view version) {
  if (version.empty()) {
    return {};
  }
  std::string marker(1, '\0');
  marker += "VELARION-VERSION:";
  marker += version;
  marker += '\0';
  return marker;
}

std::string notice_json(std::string_view version, std::string_view url, std::string_view sha256,
                        std::string_view signature_hex, bool mandatory) {
  nlohmann::ordered_json notice = {{"version_available", version},
                                   {"download_url", url},
                                   {"sha256", sha256},
                                   {"mandatory", mandatory}};
  if (!signature_hex.empty()) {
    notice["signature_hex"] = signature_hex;
  }
  return notice.dump();
}

}  // namespace update_test
