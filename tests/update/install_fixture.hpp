// A copy of the built program in a scratch folder, serving the Web HUD with
// `ui -p 0`, release servers beside it, and the lines the updater prints.
#pragma once

#include "files.hpp"
#include "hud_process.hpp"
#include "release_tools.hpp"
#include "run_program.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace update_test {

using Environment = std::map<std::string, std::optional<std::string>>;

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(m_app);
    fs::create_directory(m_srv);
    fs::create_directory(m_no_tools);
    fs::copy_file(test_support::program_path(), m_exe);
    m_program_bytes = test_support::read_file(m_exe);
  }

  // A release that prints its version, served as /files/NAME; it carries
  // the marker of `marker` (its own version unless told).
  fs::path add_release(std::string_view name, std::string_view version,
                       std::optional<std::string_view> marker = std::nullopt) {
    const fs::path path = m_srv / name;
    write_file(path, fmt::format("#!/bin/sh\necho 'release {}'\nexit 0\n", version) +
                         version_marker(marker.value_or(version)) + "\n");
    return path;
  }

  // The release server over plain HTTP, or over HTTPS.
  ReleaseServer& server(bool tls = false) {
    auto& server = tls ? m_https_server : m_http_server;
    if (!server) {
      server = start_release_server(m_srv, tls);
    }
    return *server;
  }

  // The environment of the HUD: no container client (nothing on PATH), a
  // budget of downloads that the tests never reach (a test build takes it
  // from VELARION_TEST_UPDATE_DOWNLOADS_PER_MINUTE), and `env` on top.
  Environment hud_environment(const Environment& env = {}) const {
    Environment all = env;
    all.emplace("PATH", m_no_tools.string());
    all.emplace("VELARION_TEST_UPDATE_DOWNLOADS_PER_MINUTE", "1000");
    return all;
  }

  // The paths the release servers were asked for: the downloads made.
  std::vector<std::string> downloads() const { return requests_to(m_srv); }

  // Starts the copy as `ui -p 0` (or `program` with `args`, a command that
  // ends by executing the copy), and waits for its announcement.
  void start(const Environment& env = {}) { start_command(m_exe.string(), {"ui", "-p", "0"}, env); }
  void start_command(const std::string& program, const std::vector<std::string>& args,
                     const Environment& env = {}) {
    m_hud = hud_test::start_program(program, args, hud_environment(env));
    ASSERT_NE(m_hud->port, 0) << m_hud->out() << m_hud->err();
  }

  // Posts `notice` to the HUD's update route; the reply says it was handed on.
  void offer(const std::string& notice) { offer_to(*m_hud, notice); }
  void offer_to(const hud_test::HudProcess& hud, const std::string& notice) {
    const auto reply = hud_test::post(hud.port, "/api/update", notice);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK") << notice;
    EXPECT_EQ(reply.body, R"({"status":"offered"})") << notice;
  }

  // Waits (up to two minutes) until `count` installations have ended, each
  // with its last line: the swap's success on standard output, or its failure
  // on standard error.
  void wait_for_installations(std::size_t count) { wait_for_endings(*m_hud, count); }
  void wait_for_endings(const hud_test::HudProcess& hud, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (endings(hud) < count && std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(hud.running()) << hud.out() << hud.err();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(endings(hud), count) << updater_out(hud) << hud.err();
  }

  // Offers `notice` and waits for its installation to end.
  void install(const std::string& notice) { install_into(*m_hud, notice); }
  void install_into(const hud_test::HudProcess& hud, const std::string& notice) {
    const std::size_t before = endings(hud);
    offer_to(hud, notice);
    wait_for_endings(hud, before + 1);
  }

  // What the HUD printed on standard output after its announcement.
  std::string updater_out() const { return updater_out(*m_hud); }
  static std::string updater_out(const hud_test::HudProcess& hud) {
    const std::string out = hud.out();
    const auto at = out.find("Web HUD Live: ");
    const auto end = at == std::string::npos ? at : out.find('\n', at);
    return end == std::string::npos ? "" : out.substr(end + 1);
  }
  std::string updater_err() const { return m_hud->err(); }

  static std::string available(std::string_view version, bool mandatory = false) {
    return fmt::format(
        "[OTA UPDATER] New version available: v{} (Current: v1.0.0) | Mandatory: {}\n", version,
        mandatory);
  }
  static std::string downloading(std::string_view version, std::string_view url) {
    return fmt::format("[OTA UPDATER] Securely downloading update binary v{} from {}\n", version,
                       url);
  }
  static std::string verified(std::string_view version, std::uintmax_t bytes) {
    return fmt::format("[OTA UPDATER] SHA-256 integrity verified successfully for v{} ({} bytes)\n",
                       version, bytes);
  }
  std::string swapped() const {
    return "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " +
           m_exe.string() + "\n";
  }
  static std::string download_failed(std::string_view message) {
    return fmt::format("[OTA UPDATER] Background download failed: {}\n", message);
  }
  static std::string swap_failed(std::string_view message) {
    return fmt::format("[OTA UPDATER] Failed to apply binary swap: {}\n", message);
  }

  TempDir m_dir;
  fs::path m_app = m_dir.path / "app";
  fs::path m_srv = m_dir.path / "srv";
  fs::path m_no_tools = m_dir.path / "no-tools";
  fs::path m_exe = m_app / "velarion-container";
  std::string m_program_bytes;
  std::unique_ptr<ReleaseServer> m_http_server;
  std::unique_ptr<ReleaseServer> m_https_server;
  std::unique_ptr<hud_test::HudProcess> m_hud;

 protected:
  // Whole lines only: a line being written is not counted yet.
  static std::size_t endings(const hud_test::HudProcess& hud) {
    const std::string err = hud.err();
    std::size_t count = static_cast<std::size_t>(std::count(err.begin(), err.end(), '\n'));
    const std::string out = hud.out();
    const std::string_view success = "\n[OTA UPDATER] Atomic binary swap successful.";
    for (auto at = out.find(success); at != std::string::npos; at = out.find(success, at + 1)) {
      count += out.find('\n', at + 1) != std::string::npos ? 1U : 0U;
    }
    return count;
  }
};

}  // namespace update_test
