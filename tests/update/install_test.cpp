// Installations end to end: a copy of update_driver replaces itself with
// releases from a real HTTP or HTTPS server, or refuses them and leaves its
// folder as it was.
#include "install_fixture.hpp"
#include "self_update/update.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace {

using update_test::folder_contents;
using update_test::notice_json;
using update_test::sign_release;
using update_test::sign_text;
using Folder = std::map<std::string, std::string>;
namespace fs = std::filesystem;

class Install : public update_test::InstallTest {};

std::string sha256_of(const fs::path& path) {
  const auto run = test_support::run_program("/usr/bin/sha256sum", {path.string()});
  return run.out.substr(0, 64);
}

// A sparse file of `size` zero bytes.
fs::path add_zeros(const fs::path& path, std::uintmax_t size) {
  update_test::write_file(path, "");
  fs::resize_file(path, size);
  return path;
}

TEST_F(Install, ReplacesItselfWithASignedReleaseFromLoopbackKeepingItselfAsOld) {
  update_test::write_file(m_app / "velarion-container.old", "an older release");
  const auto release = add_release("release", "1.0.1");
  const std::string url = server().base + "/files/release";
  const auto run = offer({sign_release(release, "1.0.1", url)});
  EXPECT_EQ(run.out, available("1.0.1") + downloading("1.0.1", url) +
                         verified("1.0.1", fs::file_size(release)) + swapped());
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(folder_contents(m_app),
            (Folder{{"velarion-container", test_support::read_file(release)},
                    {"velarion-container.old", m_driver_bytes}}));
  // The new release has the permission bits of the one it replaced, and runs.
  EXPECT_EQ(fs::status(m_exe).permissions(), fs::status(VC_UPDATE_DRIVER).permissions());
  const auto started = test_support::run_program(m_exe.string(), {});
  EXPECT_EQ(started.out, "release 1.0.1\n");
  EXPECT_EQ(started.status, 0);
}

TEST_F(Install, TakesHttpsWithACertificateOfACaTrustedThroughSslCertFile) {
  const auto release = add_release("release", "2.0.0");
  const std::string url = server(true).base + "/files/release";
  test_support::RunOptions options;
  options.env["SSL_CERT_FILE"] = update_test::fixture_path("tls/test-ca.pem").string();
  const auto run = offer({sign_release(release, "2.0.0", url)}, options);
  EXPECT_EQ(run.out, available("2.0.0") + downloading("2.0.0", url) +
                         verified("2.0.0", fs::file_size(release)) + swapped());
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(test_support::read_file(m_exe), test_support::read_file(release));
}

TEST_F(Install, RefusesAServerItCannotTrust) {
  const auto release = add_release("release", "2.0.0");
  const std::string url = server(true).base + "/files/release";
  const Folder before = folder_contents(m_app);
  test_support::RunOptions options;
  options.env["SSL_CERT_FILE"] = update_test::fixture_path("tls/other-ca.pem").string();
  const auto run = offer({sign_release(release, "2.0.0", url)}, options);
  EXPECT_EQ(run.out, available("2.0.0") + downloading("2.0.0", url));
  EXPECT_EQ(run.err, download_failed("Failed to send update download request"));
  EXPECT_EQ(folder_contents(m_app), before);
}

// Every refusal, one installation after another in one run; none of them
// changes the folder.
TEST_F(Install, RefusedNoticesLeaveTheFolderAsItWas) {
  const auto release = add_release("release", "1.0.1");
  const std::string base = server().base;
  const std::string url = base + "/files/release";
  const std::string digest = sha256_of(release);
  std::string upper_digest = digest;
  for (char& c : upper_digest) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  update_test::write_file(m_srv / "tampered", "#!/bin/sh\necho 'not what was signed'\n");
  const std::string tampered_digest = sha256_of(m_srv / "tampered");
  add_zeros(m_srv / "over-by-one", self_update::k_max_update_bytes + 1);

  struct Case {
    std::string version;
    std::string notice;
    std::string out;  // after the notice line
    std::string err;
  };
  std::vector<Case> cases;
  const auto refused_url = [&](const std::string& version, const std::string& bad_url) {
    cases.push_back({version, notice_json(version, bad_url, digest, sign_text(digest)), "",
                     download_failed("Insecure download URL rejected. OTA updates must be "
                                     "downloaded over HTTPS: " +
                                     bad_url)});
  };
  const auto refused_download = [&](const std::string& version, const std::string& at,
                                    const std::string& message) {
    cases.push_back({version, notice_json(version, at, digest, sign_text(digest)),
                     downloading(version, at), download_failed(message)});
  };
  refused_url("1.0.1", "http://127.0.0.1.example.net/release");
  refused_url("1.0.2", "http://localhost@example.net/release");
  refused_url("1.0.3", "HTTPS://example.net/release");
  refused_url("1.0.4", "ftp://127.0.0.1/release");
  refused_url("1.0.5", "http://example.net/release");
  refused_download("1.0.6", base + "/status/404",
                   "Update server returned HTTP error: 404 Not Found");
  refused_download("1.0.7", base + "/status/503",
                   "Update server returned HTTP error: 503 Service Unavailable");
  refused_download("1.0.8", base + "/announce/157286401",
                   "Update payload exceeds maximum allowed limit (150 MB)");
  refused_download("1.0.9", base + "/chunked/over-by-one",
                   "Update binary download exceeded 150 MB safety threshold. Download aborted.");
  refused_download("1.0.10", base + "/truncated/100000", "Error reading response chunk");
  refused_download("1.0.11", "http://127.0.0.1:1/release",
                   "Failed to send update download request");
  refused_download("1.0.12", "https://localhost:1/release",
                   "Failed to send update download request");
  // A release that is not the one signed.
  cases.push_back({"1.0.13",
                   notice_json("1.0.13", base + "/files/tampered", digest, sign_text(digest)),
                   downloading("1.0.13", base + "/files/tampered"),
                   download_failed("Cryptographic integrity mismatch! Expected SHA-256: " + digest +
                                   ", Computed: " + tampered_digest)});
  const std::string rejected =
      "[OTA SECURITY] Ed25519 signature verification FAILED \u2014 binary rejected and discarded. "
      "Possible supply-chain tampering detected.";
  const auto after_download = [&](const std::string& version) {
    return downloading(version, url) + verified(version, fs::file_size(release));
  };
  // Signed with another key.
  cases.push_back({"1.0.14",
                   notice_json("1.0.14", url, digest,
                               sign_text(digest, update_test::fixture_path("other-key.pem"))),
                   downloading("1.0.14", url), download_failed(rejected)});
  // The digest in upper case with the signature of its lower-case text: the
  // digest matches, the signed bytes do not.
  cases.push_back({"1.0.15", notice_json("1.0.15", url, upper_digest, sign_text(digest)),
                   downloading("1.0.15", url), download_failed(rejected)});
  cases.push_back({"1.0.16", notice_json("1.0.16", url, digest, "not hex"),
                   downloading("1.0.16", url), download_failed(rejected)});
  // No signature: discarded after the download although the digest matches.
  cases.push_back(
      {"1.0.17", notice_json("1.0.17", url, digest, ""), downloading("1.0.17", url),
       download_failed("[OTA SECURITY] CRITICAL: Update v1.0.17 rejected \u2014 Ed25519 signature "
                       "absent. All OTA binaries MUST carry a server-signed Ed25519 signature. "
                       "Unsigned binary discarded.")});
  // A digest with a space after it, signed as it stands: it passes the
  // download's check, which trims it, and fails the swap's, which does not.
  cases.push_back({"1.0.18", notice_json("1.0.18", url, digest + " ", sign_text(digest + " ")),
                   after_download("1.0.18"),
                   swap_failed("Binary swap aborted: SHA-256 digest mismatch. Expected: " + digest +
                               " , Got: " + digest)});

  std::vector<std::string> notices;
  std::string out, err;
  for (const auto& c : cases) {
    notices.push_back(c.notice);
    out += available(c.version);
  }
  for (const auto& c : cases) {
    out += c.out;
    err += c.err;
  }
  const Folder before = folder_contents(m_app);
  const auto run = offer(notices);
  EXPECT_EQ(run.out, out);
  EXPECT_EQ(run.err, err);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(folder_contents(m_app), before);
}

TEST_F(Install, TakesOnlyNewerVersionsEachOnce) {
  const auto release = add_release("release", "1.0.1");
  const std::string url = server().base + "/files/release";
  const std::string digest = sha256_of(release);
  const std::string signature = sign_text(digest);
  const auto run = offer({
      notice_json("1.0.0", url, digest, signature),
      notice_json("0.9.9", url, digest, signature),
      notice_json("1.0", url, digest, signature),
      notice_json(" 1.0.0-rc2 ", url, digest, signature),
      notice_json("v1.0.1", url, digest, signature, true),
      notice_json("v1.0.1", url, digest, signature),
  });
  // The template puts a "v" of its own before the version text.
  EXPECT_EQ(run.out, available("v1.0.1", true) + downloading("v1.0.1", url) +
                         verified("v1.0.1", fs::file_size(release)) + swapped());
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(test_support::read_file(m_exe), test_support::read_file(release));
}

TEST_F(Install, TakesTheDigestInUpperCaseWhenThatTextIsSigned) {
  const auto release = add_release("release", "1.1.0");
  const std::string url = server().base + "/files/release";
  std::string digest = sha256_of(release);
  for (char& c : digest) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const auto run = offer({notice_json("1.1.0", url, digest, sign_text(digest))});
  EXPECT_EQ(run.out, available("1.1.0") + downloading("1.1.0", url) +
                         verified("1.1.0", fs::file_size(release)) + swapped());
  EXPECT_EQ(run.err, "");
}

TEST_F(Install, TakesAReleaseOfExactlyTheLargestSizeAnnouncedOrNot) {
  const auto release = add_zeros(m_srv / "largest", self_update::k_max_update_bytes);
  const std::string base = server().base;
  const auto run = offer({sign_release(release, "1.0.1", base + "/files/largest"),
                          sign_release(release, "1.0.2", base + "/chunked/largest")});
  EXPECT_EQ(run.out, available("1.0.1") + available("1.0.2") +
                         downloading("1.0.1", base + "/files/largest") +
                         verified("1.0.1", 157'286'400) + swapped() +
                         downloading("1.0.2", base + "/chunked/largest") +
                         verified("1.0.2", 157'286'400) + swapped());
  EXPECT_EQ(run.err, "");
  // The second swap put the first release, not the running one, under the backup name.
  EXPECT_EQ(fs::file_size(m_exe), 157'286'400U);
  EXPECT_EQ(fs::file_size(m_app / "velarion-container.old"), 157'286'400U);
}

// The last rename fails for real: the staging file is a mount point (a bind
// mount in a mount namespace of the driver's own), which rename(2) refuses
// with EBUSY. The running release goes back under its name.
TEST_F(Install, PutsTheRunningReleaseBackWhenTheNewOneCannotTakeItsName) {
  if (test_support::run_program("/usr/bin/unshare", {"--mount", "true"}).status != 0) {
    GTEST_SKIP() << "needs mount namespaces (root)";
  }
  const auto release = add_release("release", "1.0.1");
  const std::string url = server().base + "/files/release";
  update_test::write_file(m_dir.path / "bind-source", "");
  // The shell's PID is the driver's: exec keeps it.
  const std::string script =
      "staging=\"$1/.update_new_$$.tmp\"; : > \"$staging\" && "
      "mount --bind \"$2\" \"$staging\" && exec \"$1/velarion-container\"";
  test_support::RunOptions options;
  options.stdin_text = sign_release(release, "1.0.1", url) + "\n";
  const auto run =
      test_support::run_program("/usr/bin/unshare",
                                {"--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                 m_app.string(), (m_dir.path / "bind-source").string()},
                                options);
  EXPECT_EQ(run.out, available("1.0.1") + downloading("1.0.1", url) +
                         verified("1.0.1", fs::file_size(release)));
  EXPECT_EQ(run.err, swap_failed("Failed to swap new binary into place, rolled back: Device or "
                                 "resource busy"));
  // The running release is back, with no backup; the staging name holds only
  // the empty file the mount stood on (its deletion failed as the rename did).
  const Folder after = folder_contents(m_app);
  ASSERT_EQ(after.size(), 2U);
  EXPECT_EQ(after.at("velarion-container"), m_driver_bytes);
  EXPECT_EQ(after.begin()->second, "");
  EXPECT_EQ(after.begin()->first.rfind(".update_new_", 0), 0U);
  // The new bytes went through the mount into its source.
  EXPECT_EQ(test_support::read_file(m_dir.path / "bind-source"), test_support::read_file(release));
  EXPECT_EQ(test_support::run_program(m_exe.string(), {}).status, 0);
}

}  // namespace
