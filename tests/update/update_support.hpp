// What the updater's tests share: scratch folders, the test release server,
// and notices signed with the tests' own key.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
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

void write_file(const fs::path& path, std::string_view bytes, fs::perms mode = fs::perms(0644));

// Every entry under `folder` ("name" with its bytes, "name/" for a folder and
// its entries under "name/..."), to compare a folder before and after.
std::map<std::string, std::string> folder_contents(const fs::path& folder);

// tests/update/release_server.py serving the files of `root` on 127.0.0.1,
// over HTTPS with the certificate of tests/fixtures/update/tls when `tls`.
// Routes: /files/NAME (with Content-Length), /chunked/NAME (without),
// /slow/NAME (after a pause), /announce/N (announces N bytes, then waits),
// /truncated/N (announces N bytes, sends half),
// /status/CODE. Stopped with its owner.
struct ReleaseServer {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string base;  // "http://127.0.0.1:PORT" or "https://localhost:PORT"
  ReleaseServer() = default;
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;
  ~ReleaseServer();
};

std::unique_ptr<ReleaseServer> start_release_server(const fs::path& root, bool tls = false);

// A fixture under tests/fixtures/update.
fs::path fixture_path(std::string_view name);

// The notice that scripts/sign-release prints for `release`, signed with the
// tests' release key (or `key`).
std::string sign_release(const fs::path& release, std::string_view version, std::string_view url,
                         const fs::path& key = fixture_path("test-release-key.pem"));

// An Ed25519 signature over `text` as hexadecimal digits, made with openssl.
std::string sign_text(std::string_view text,
                      const fs::path& key = fixture_path("test-release-key.pem"));

// A notice in JSON, each field as given; no signature when `signature_hex` is empty.
std::string notice_json(std::string_view version, std::string_view url, std::string_view sha256,
                        std::string_view signature_hex, bool mandatory = false);

}  // namespace update_test
