// What the updater's tests share on every platform: scratch folders, their
// contents, fixtures and notices.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace update_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder (its real path, links
// resolved), removed with its owner.
struct TempDir {
  fs::path path;
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
};

// Writes `bytes` to a file with permission bits `mode` (on Windows only the
// owner's write bit counts).
void write_file(const fs::path& path, std::string_view bytes, fs::perms mode = fs::perms(0644));

// Every entry under `folder` ("name" with its bytes, "name/" for a folder and
// its entries under "name/..."), to compare a folder before and after.
std::map<std::string, std::string> folder_contents(const fs::path& folder);

// A fixture under tests/fixtures/update.
fs::path fixture_path(std::string_view name);

// The marker by which a release names its version ("" for none): NUL
// "VELARION-VERSION:" VERSION NUL.
std::string version_marker(std::string_view version);

// A notice in JSON, each field as given; no signature when `signature_hex` is empty.
std::string notice_json(std::string_view version, std::string_view url, std::string_view sha256,
                        std::string_view signature_hex, bool mandatory = false);

}  // namespace update_test
