// A copy of update_driver in a scratch folder, a release server beside it,
// and the lines the updater prints.
#pragma once

#include "files.hpp"
#include "release_tools.hpp"
#include "run_program.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace update_test {

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(m_app);
    fs::create_directory(m_srv);
    fs::copy_file(VC_UPDATE_DRIVER, m_exe);
    m_driver_bytes = test_support::read_file(m_exe);
  }

  // A release that prints its version, served as /files/NAME.
  fs::path add_release(std::string_view name, std::string_view version) {
    const fs::path path = m_srv / name;
    write_file(path, fmt::format("#!/bin/sh\necho 'release {}'\n", version));
    return path;
  }

  ReleaseServer& server(bool tls = false) {
    if (!m_server) {
      m_server = start_release_server(m_srv, tls);
    }
    return *m_server;
  }

  // Runs the copy with these notices, one a line, and waits until it has
  // installed or refused them all.
  test_support::ProgramRun offer(const std::vector<std::string>& notices,
                                 test_support::RunOptions options = {}) {
    for (const auto& notice : notices) {
      options.stdin_text += notice + "\n";
    }
    return test_support::run_program(m_exe.string(), {}, options);
  }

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
  fs::path m_exe = m_app / "velarion-container";
  std::string m_driver_bytes;
  std::unique_ptr<ReleaseServer> m_server;
};

}  // namespace update_test
