// The release side of the installation tests (POSIX): the test release
// server, and notices signed with the tests' own key.
#pragma once

#include "update_support.hpp"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace update_test {

// tests/update/release_server.py serving the files of `root` on 127.0.0.1,
// over HTTPS with the certificate of tests/fixtures/update/tls when `tls`.
// Routes: /files/NAME (with Content-Length), /chunked/NAME (without),
// /slow/NAME (after a pause), /announce/N (announces N bytes, then waits),
// /truncated/N (announces N bytes, sends half), /status/CODE. Stopped with
// its owner.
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

// tests/update/proxy_server.py on 127.0.0.2: tunnels CONNECT, answers any
// other request 502, and appends each request line to `log`.
std::unique_ptr<ReleaseServer> start_proxy_server(const fs::path& log);

// The paths the release servers of `root` were asked for, in order.
std::vector<std::string> requests_to(const fs::path& root);

// The notice that scripts/sign-release prints for `release`, signed with the
// tests' release key (or `key`).
std::string sign_release(const fs::path& release, std::string_view version, std::string_view url,
                         const fs::path& key = fixture_path("test-release-key.pem"));

// An Ed25519 signature over `text` as hexadecimal digits, made with openssl.
std::string sign_text(std::string_view text,
                      const fs::path& key = fixture_path("test-release-key.pem"));

}  // namespace update_test
