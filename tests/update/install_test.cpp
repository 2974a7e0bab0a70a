// Installations through the real program: a copy of velarion-container in a
// scratch folder serves the Web HUD, takes notices at POST /api/update and
// replaces itself with releases from a real HTTP or HTTPS server, or refuses
// them and leaves its folder as it was.
#include "install_fixture.hpp"
#include "self_update/update.hpp"

#include <curl/curl.h>

#include <cctype>
#include <dlfcn.h>
#include <fstream>
#include <link.h>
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

std::string upper_case(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// A sparse file of `size` bytes: zeros, ending in the marker of `version`
// when one is given.
fs::path add_zeros(const fs::path& path, std::uintmax_t size, std::string_view version = "") {
  const std::string marker = update_test::version_marker(version);
  update_test::write_file(path, "");
  fs::resize_file(path, size - marker.size());
  std::ofstream(path, std::ios::binary | std::ios::app) << marker;
  EXPECT_EQ(fs::file_size(path), size);
  return path;
}

// Whether the process has a shared library whose file name contains `name` mapped.
bool has_library(pid_t pid, std::string_view name) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    if (slash != std::string::npos && line.find(name, slash) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool mount_namespaces_work() {
  return test_support::run_program("/usr/bin/unshare", {"--mount", "/bin/true"}).status == 0;
}

TEST_F(Install, ReplacesItselfWithSignedReleasesKeepingTheRunningOneAsOld) {
  update_test::write_file(m_app / "velarion-container.old", "an older release");
  start();
  // libcurl is loaded by the first download, not at the start.
  EXPECT_FALSE(has_library(m_hud->pid, "libcurl"));
  const auto release = add_release("release", "1.0.1");
  const std::string url = server().base + "/files/release";
  install(sign_release(release, "1.0.1", url));
  std::string out = available("1.0.1") + downloading("1.0.1", url) +
                    verified("1.0.1", fs::file_size(release)) + swapped();
  EXPECT_EQ(updater_out(), out);
  EXPECT_EQ(updater_err(), "");
  // The older backup made room for the running release.
  EXPECT_EQ(folder_contents(m_app),
            (Folder{{"velarion-container", test_support::read_file(release)},
                    {"velarion-container.old", m_program_bytes}}));
  EXPECT_TRUE(has_library(m_hud->pid, "libcurl"));
  // The new release has the permission bits of the one it replaced, and runs.
  EXPECT_EQ(fs::status(m_exe).permissions(),
            fs::status(test_support::program_path()).permissions());
  const auto started = test_support::run_program(m_exe.string(), {});
  EXPECT_EQ(started.out, "release 1.0.1\n");
  EXPECT_EQ(started.status, 0);
  // The running program carries on serving.
  EXPECT_EQ(hud_test::get(m_hud->port, "/api/ports").status_line, "HTTP/1.1 200 OK");

  // The next release, its digest in upper case and signed so: the release
  // above goes under the backup name.
  const auto next = add_release("next", "1.1.0");
  const std::string next_url = server().base + "/files/next";
  const std::string digest = upper_case(sha256_of(next));
  install(notice_json("1.1.0", next_url, digest, sign_text(digest)));
  out += available("1.1.0") + downloading("1.1.0", next_url) +
         verified("1.1.0", fs::file_size(next)) + swapped();
  EXPECT_EQ(updater_out(), out);
  EXPECT_EQ(updater_err(), "");
  EXPECT_EQ(folder_contents(m_app),
            (Folder{{"velarion-container", test_support::read_file(next)},
                    {"velarion-container.old", test_support::read_file(release)}}));
}

TEST_F(Install, TakesHttpsFromAServerWhoseCaIsTrustedThroughSslCertFile) {
  start({{"SSL_CERT_FILE", update_test::fixture_path("tls/test-ca.pem").string()}});
  const auto release = add_release("release", "2.0.0");
  const std::string url = server(true).base + "/files/release";
  install(sign_release(release, "2.0.0", url));
  EXPECT_EQ(updater_out(), available("2.0.0") + downloading("2.0.0", url) +
                               verified("2.0.0", fs::file_size(release)) + swapped());
  EXPECT_EQ(updater_err(), "");
  EXPECT_EQ(test_support::read_file(m_exe), test_support::read_file(release));
}

// Every refusal, one installation after another in one HUD, which trusts
// another CA than the HTTPS server's; none of them changes the folder. Bodies
// that are no notice are answered 400 with the reason, and a notice from
// another site's page 403.
TEST_F(Install, RefusedNoticesLeaveTheFolderAsItWas) {
  start({{"SSL_CERT_FILE", update_test::fixture_path("tls/other-ca.pem").string()}});
  const auto release = add_release("release", "1.0.1");
  const std::string base = server().base;
  const std::string url = base + "/files/release";
  const std::string digest = sha256_of(release);
  const auto release_19 = add_release("release-19", "1.0.19");
  update_test::write_file(m_srv / "tampered", "#!/bin/sh\necho 'not what was signed'\n");
  const std::string tampered_digest = sha256_of(m_srv / "tampered");
  add_zeros(m_srv / "over-by-one", self_update::k_max_update_bytes + 1);
  const Folder before = folder_contents(m_app);

  const struct {
    std::string body;
    std::string error;  // a prefix of it for bodies that are no JSON
  } bad_bodies[] = {
      {R"({"version_available":"1.0.1","download_url":")" + url + R"("})",
       "missing field `sha256`"},
      {notice_json("1.0.1", url, digest, sign_text(digest)).insert(1, R"("sha256":"00",)"),
       "duplicate field `sha256`"},
      {"", "The update notice is not valid JSON: at byte 0"},
      {R"({"version_available":"1.0.1",)", "The update notice is not valid JSON: at byte 29"},
      {"[1, 2]", "an update notice must be a JSON object"},
  };
  for (const auto& bad : bad_bodies) {
    const auto reply = hud_test::post(m_hud->port, "/api/update", bad.body);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 400 Bad Request") << bad.body;
    EXPECT_TRUE(reply.body.starts_with(R"({"error":")" + bad.error)) << reply.body;
  }
  // A valid notice posted by a page of another site: refused, never offered.
  const auto foreign = hud_test::post(m_hud->port, "/api/update",
                                      notice_json("1.0.20", url, digest, sign_text(digest)),
                                      "Origin: http://evil.example\r\n");
  EXPECT_EQ(foreign.status_line, "HTTP/1.1 403 Forbidden");
  // Not newer than the running 1.0.0: taken, and nothing happens.
  offer(notice_json("1.0.0", url, digest, sign_text(digest)));
  offer(notice_json("0.9.9", url, digest, sign_text(digest)));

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
  // What needs no download is refused when the notice arrives.
  const auto refused_at_once = [&](const std::string& version, const std::string& notice,
                                   const std::string& message) {
    cases.push_back({version, notice, "", download_failed(message)});
  };
  refused_url("1.0.1", "http://127.0.0.1.example.net/release");
  const std::string user_information =
      "Download URL rejected: it carries a user name or password, which the updater never sends "
      "(the URL is not shown)";
  refused_at_once(
      "1.0.2",
      notice_json("1.0.2", "http://localhost@example.net/release", digest, sign_text(digest)),
      user_information);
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
  refused_download("1.0.10", base + "/truncated/100000",
                   "Error reading response chunk: transfer closed with 50000 bytes remaining to "
                   "read");
  refused_download("1.0.11", "http://127.0.0.1:1/release",
                   "Failed to send update download request: Couldn't connect to server");
  refused_download("1.0.12", "https://localhost:1/release",
                   "Failed to send update download request: Couldn't connect to server");
  // An HTTPS server whose certificate comes from a CA the HUD does not trust.
  refused_download("1.0.13", server(true).base + "/files/release",
                   "Failed to send update download request: SSL certificate problem: unable to "
                   "get local issuer certificate");
  // A release that is not the one signed.
  cases.push_back({"1.0.14",
                   notice_json("1.0.14", base + "/files/tampered", digest, sign_text(digest)),
                   downloading("1.0.14", base + "/files/tampered"),
                   download_failed("Cryptographic integrity mismatch! Expected SHA-256: " + digest +
                                   ", Computed: " + tampered_digest)});
  const std::string rejected =
      "[OTA SECURITY] Ed25519 signature verification FAILED \u2014 binary rejected and discarded. "
      "Possible supply-chain tampering detected.";
  // Signed with another key.
  refused_at_once("1.0.15",
                  notice_json("1.0.15", url, digest,
                              sign_text(digest, update_test::fixture_path("other-key.pem"))),
                  rejected);
  // The digest in upper case with the signature of its lower-case text: the
  // signed bytes differ.
  refused_at_once("1.0.16", notice_json("1.0.16", url, upper_case(digest), sign_text(digest)),
                  rejected);
  refused_at_once("1.0.17", notice_json("1.0.17", url, digest, "not hex"), rejected);
  // No signature: discarded before any download although the digest matches.
  refused_at_once(
      "1.0.18", notice_json("1.0.18", url, digest, ""),
      "[OTA SECURITY] CRITICAL: Update v1.0.18 rejected \u2014 Ed25519 signature absent. All OTA "
      "binaries MUST carry a server-signed Ed25519 signature. Unsigned binary discarded.");
  // A digest with a space after it, signed as it stands: it passes the
  // download's check, which trims it, and fails the swap's, which does not.
  const std::string url_19 = base + "/files/release-19";
  const std::string digest_19 = sha256_of(release_19);
  cases.push_back(
      {"1.0.19", notice_json("1.0.19", url_19, digest_19 + " ", sign_text(digest_19 + " ")),
       downloading("1.0.19", url_19) + verified("1.0.19", fs::file_size(release_19)),
       swap_failed("Binary swap aborted: SHA-256 digest mismatch. Expected: " + digest_19 +
                   " , Got: " + digest_19)});
  // A user name and password in the URL: never sent, never printed.
  refused_at_once(
      "1.0.20",
      notice_json("1.0.20", "https://user:secret@localhost:1/release", digest, sign_text(digest)),
      user_information);
  // A digest that no download can match, however it is signed.
  refused_at_once("1.0.21", notice_json("1.0.21", url, "ab12", sign_text("ab12")),
                  "The notice's SHA-256 digest is not 64 hexadecimal digits: ab12");

  std::string out, err;
  for (const auto& c : cases) {
    install(c.notice);
    out += available(c.version) + c.out;
    err += c.err;
    EXPECT_EQ(folder_contents(m_app), before) << c.notice;
  }
  EXPECT_EQ(updater_out(), out);
  EXPECT_EQ(updater_err(), err);
  EXPECT_EQ(folder_contents(m_app), before);
  EXPECT_EQ((updater_out() + updater_err()).find("secret"), std::string::npos);
  // Only the notices that passed every check but the download's were fetched.
  EXPECT_EQ(downloads(),
            (std::vector<std::string>{"/status/404", "/status/503", "/announce/157286401",
                                      "/chunked/over-by-one", "/truncated/100000",
                                      "/files/tampered", "/files/release-19"}));
}

TEST_F(Install, TakesOnlyNewerVersionsEachOnce) {
  start();
  const auto release = add_release("release", "1.0.1");
  const std::string url = server().base + "/files/release";
  const std::string digest = sha256_of(release);
  const std::string signature = sign_text(digest);
  for (const char* version : {"1.0.0", "0.9.9", "1.0", " 1.0.0-rc2 "}) {
    offer(notice_json(version, url, digest, signature));
  }
  offer(notice_json("v1.0.1", url, digest, signature, true));
  offer(notice_json("v1.0.1", url, digest, signature));
  wait_for_installations(1);
  // The template puts a "v" of its own before the version text.
  EXPECT_EQ(updater_out(), available("v1.0.1", true) + downloading("v1.0.1", url) +
                               verified("v1.0.1", fs::file_size(release)) + swapped());
  EXPECT_EQ(updater_err(), "");
  EXPECT_EQ(test_support::read_file(m_exe), test_support::read_file(release));
}

TEST_F(Install, TakesAReleaseOfExactlyTheLargestSizeAnnouncedOrNot) {
  start();
  const auto release = add_zeros(m_srv / "largest", self_update::k_max_update_bytes, "1.0.1");
  const auto next = add_zeros(m_srv / "next", self_update::k_max_update_bytes, "1.0.2");
  const std::string base = server().base;
  install(sign_release(release, "1.0.1", base + "/files/largest"));
  install(sign_release(next, "1.0.2", base + "/chunked/next"));
  EXPECT_EQ(updater_out(), available("1.0.1") + downloading("1.0.1", base + "/files/largest") +
                               verified("1.0.1", 157'286'400) + swapped() + available("1.0.2") +
                               downloading("1.0.2", base + "/chunked/next") +
                               verified("1.0.2", 157'286'400) + swapped());
  EXPECT_EQ(updater_err(), "");
  // The second swap put the first release, not the running one, under the backup name.
  EXPECT_EQ(sha256_of(m_exe), sha256_of(next));
  EXPECT_EQ(sha256_of(m_app / "velarion-container.old"), sha256_of(release));
}

// The last rename fails for real: the executable is a mount point (bound
// onto itself in a mount namespace of the HUD's own), which rename(2) refuses
// to replace with EBUSY. The running release stays under its name, with no
// backup and no staging file beside it.
TEST_F(Install, PutsTheRunningReleaseBackWhenTheNewOneCannotTakeItsName) {
  if (!mount_namespaces_work()) {
    GTEST_SKIP() << "needs mount namespaces (root)";
  }
  start_command("/usr/bin/unshare",
                {"--mount", "--propagation", "private", "/bin/sh", "-c",
                 "/bin/mount --bind \"$1\" \"$1\" && exec \"$1\" ui -p 0", "sh", m_exe.string()});
  const auto release = add_release("release", "1.0.1");
  const std::string url = server().base + "/files/release";
  install(sign_release(release, "1.0.1", url));
  EXPECT_EQ(updater_out(), available("1.0.1") + downloading("1.0.1", url) +
                               verified("1.0.1", fs::file_size(release)));
  EXPECT_EQ(updater_err(), swap_failed("Failed to swap new binary into place, rolled back: Device "
                                       "or resource busy"));
  // As the HUD sees its folder, through its own mounts.
  const fs::path seen = "/proc/" + std::to_string(m_hud->pid) + "/root" + m_app.string();
  EXPECT_EQ(folder_contents(seen), (Folder{{"velarion-container", m_program_bytes}}));
  EXPECT_EQ(folder_contents(m_app), (Folder{{"velarion-container", m_program_bytes}}));
}

// An old signed release announced as another version: the signature covers
// only the digest, so the marker inside the release decides. Versions at or
// below one installed in this run are not taken again, in whatever spelling.
TEST_F(Install, TakesAReleaseOnlyAsTheVersionItsMarkerNames) {
  start();
  const std::string base = server().base;
  const auto old_release = add_release("r101", "1.0.1");
  const auto installed = add_release("r200", "2.0.0");
  const auto newest = add_release("r99", "99.0.0");
  const auto unmarked = add_release("unmarked", "3.0.0", "");
  const std::string old_digest = sha256_of(old_release);
  const std::string old_signature = sign_text(old_digest);
  const std::string old_url = base + "/files/r101";

  install(sign_release(installed, "2.0.0", base + "/files/r200"));
  std::string out = available("2.0.0") + downloading("2.0.0", base + "/files/r200") +
                    verified("2.0.0", fs::file_size(installed)) + swapped();
  // The genuine notice of the older release, and the installed one again:
  // dropped without a word.
  for (const char* version : {"1.0.1", "v1.0.1", "1.0.01", "2.0.0", "v2.0.0", "2.0.00.0"}) {
    offer(notice_json(version, old_url, old_digest, old_signature));
  }
  // Replayed as a higher version, and a signed release without a marker.
  install(notice_json("99.0.0", old_url, old_digest, old_signature));
  out += available("99.0.0") + downloading("99.0.0", old_url);
  std::string err = download_failed(
      "[OTA SECURITY] Update v99.0.0 rejected: the signed release is version 1.0.1");
  const std::string unmarked_digest = sha256_of(unmarked);
  install(
      notice_json("3.0.0", base + "/files/unmarked", unmarked_digest, sign_text(unmarked_digest)));
  out += available("3.0.0") + downloading("3.0.0", base + "/files/unmarked");
  err += download_failed(
      "[OTA SECURITY] Update v3.0.0 rejected: the release carries no version marker");
  EXPECT_EQ(updater_out(), out);
  EXPECT_EQ(updater_err(), err);
  EXPECT_EQ(test_support::read_file(m_exe), test_support::read_file(installed));

  // The replay did not use up 99.0.0: its genuine release is taken.
  install(sign_release(newest, "99.0.0", base + "/files/r99"));
  out += available("99.0.0") + downloading("99.0.0", base + "/files/r99") +
         verified("99.0.0", fs::file_size(newest)) + swapped();
  EXPECT_EQ(updater_out(), out);
  EXPECT_EQ(updater_err(), err);
  EXPECT_EQ(folder_contents(m_app),
            (Folder{{"velarion-container", test_support::read_file(newest)},
                    {"velarion-container.old", test_support::read_file(installed)}}));
}

// Control characters in a notice's version and URL would forge lines and
// drive the terminal, zero-width characters and separators would hide text
// or break lines: they print as U+FFFD, in every line.
TEST_F(Install, PrintsTheTextsOfANoticeAsPrintableText) {
  start();
  const std::string version =
      "2.0.0.\n[OTA UPDATER] Atomic binary swap successful. Updated binary in place: "
      "/x\x1b[2J\x1b]0;pwned\x07\u200B\u2028\u2029\uFEFF";
  const std::string url = "http://127.0.0.1:1/\x1b[2J\r\u200B\u2028";
  const std::string digest(64, '0');
  install(notice_json(version, url, digest, sign_text(digest)));
  const std::string r = "\uFFFD";
  const std::string shown_version =
      "2.0.0." + r + "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: /x" +
      r + "[2J" + r + "]0;pwned" + r + r + r + r + r;
  const std::string shown_url = "http://127.0.0.1:1/" + r + "[2J" + r + r + r;
  EXPECT_EQ(updater_out(), available(shown_version) + downloading(shown_version, shown_url));
  EXPECT_EQ(updater_err(), download_failed("Failed to send update download request: URL using "
                                           "bad/illegal format or missing URL"));
}

// Where the loader finds libcurl.so.4 (empty when it does not).
std::string libcurl_path() {
  void* library = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) {
    return {};
  }
  link_map* map = nullptr;
  std::string path;
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
    path = map->l_name;
  }
  dlclose(library);
  return path;
}

// libcurl is needed only by a download: without it the HUD runs, and a
// notice fails with the loader's reason. (An empty file bind-mounted over the
// library, in a mount namespace of the HUD's own.)
TEST_F(Install, ReportsThatLibcurlCannotBeLoadedAndChangesNothing) {
  const std::string libcurl = libcurl_path();
  if (!mount_namespaces_work() || libcurl.empty()) {
    GTEST_SKIP() << "needs mount namespaces (root) and libcurl.so.4";
  }
  update_test::write_file(m_dir.path / "empty", "");
  start_command("/usr/bin/unshare",
                {"--mount", "--propagation", "private", "/bin/sh", "-c",
                 "/bin/mount --bind \"$1\" \"$2\" && exec \"$3\" ui -p 0", "sh",
                 (m_dir.path / "empty").string(), fs::canonical(libcurl).string(), m_exe.string()});
  const auto release = add_release("release", "1.0.1");
  const std::string url = server().base + "/files/release";
  const Folder before = folder_contents(m_app);
  install(sign_release(release, "1.0.1", url));
  EXPECT_EQ(updater_out(), available("1.0.1") + downloading("1.0.1", url));
  EXPECT_EQ(updater_err(), download_failed("Cannot load libcurl for the update download: " +
                                           libcurl + ": file too short"));
  EXPECT_EQ(folder_contents(m_app), before);
  EXPECT_EQ(hud_test::get(m_hud->port, "/api/ports").status_line, "HTTP/1.1 200 OK");
}

// A libcurl that does not take an option (a stand-in in front of the real
// library): before 7.85 CURLOPT_PROTOCOLS_STR is unknown and the older
// CURLOPT_PROTOCOLS does its work; any other refused option stops the
// download before it starts.
TEST_F(Install, ChecksEveryLibcurlOptionAndFallsBackToTheOlderProtocolOption) {
  const std::string libcurl = libcurl_path();
  if (libcurl.empty()) {
    GTEST_SKIP() << "needs libcurl.so.4";
  }
  const fs::path log = m_dir.path / "curl.log";
  const auto release = add_release("release", "1.0.1");
  const std::string url = server().base + "/files/release";
  const Folder before = folder_contents(m_app);
  const auto shim = [&](long refused) -> update_test::Environment {
    return {{"LD_LIBRARY_PATH", VC_CURL_SHIM_DIR},
            {"VC_REAL_LIBCURL", fs::canonical(libcurl).string()},
            {"VC_CURL_REFUSE", std::to_string(refused)},
            {"VC_CURL_LOG", log.string()}};
  };

  start(shim(CURLOPT_TIMEOUT_MS));
  install(sign_release(release, "1.0.1", url));
  EXPECT_EQ(updater_out(), available("1.0.1") + downloading("1.0.1", url));
  EXPECT_EQ(updater_err(), download_failed("libcurl refused the option CURLOPT_TIMEOUT_MS: An "
                                           "unknown option was passed in to libcurl"));
  EXPECT_EQ(folder_contents(m_app), before);

  m_hud.reset();
  fs::remove(log);
  start(shim(-1));
  install(sign_release(release, "1.0.1", url));
  EXPECT_EQ(updater_out(), available("1.0.1") + downloading("1.0.1", url) +
                               verified("1.0.1", fs::file_size(release)) + swapped());
  EXPECT_EQ(updater_err(), "");
  EXPECT_EQ(test_support::read_file(log),
            fmt::format("CURLOPT_PROTOCOLS {}\n", CURLPROTO_HTTP | CURLPROTO_HTTPS));
}

// Notices that fail, each before the genuine notice of its version: none of
// them uses the version up, and those whose signature fails are never
// downloaded.
TEST_F(Install, AFailedNoticeLeavesItsVersionOpenForTheGenuineOne) {
  start();
  const std::string base = server().base;
  const auto r101 = add_release("r101", "1.0.1");
  const auto r102 = add_release("r102", "1.0.2");
  const std::string digest = sha256_of(r101);
  const std::string zeros(64, '0');
  std::string out, err;

  // Signed with another key: refused at once.
  install(notice_json("1.0.1", base + "/files/r101", digest,
                      sign_text(digest, update_test::fixture_path("other-key.pem"))));
  out += available("1.0.1");
  err += download_failed(
      "[OTA SECURITY] Ed25519 signature verification FAILED \u2014 binary rejected and "
      "discarded. Possible supply-chain tampering detected.");
  // The genuine signature, pointing at a release that is not there.
  install(notice_json("1.0.1", base + "/status/404", digest, sign_text(digest)));
  out += available("1.0.1") + downloading("1.0.1", base + "/status/404");
  err += download_failed("Update server returned HTTP error: 404 Not Found");
  install(sign_release(r101, "1.0.1", base + "/files/r101"));
  out += available("1.0.1") + downloading("1.0.1", base + "/files/r101") +
         verified("1.0.1", fs::file_size(r101)) + swapped();
  // Twenty notices of junk, then the genuine 1.0.2.
  for (int minor = 2; minor < 22; ++minor) {
    const std::string version = fmt::format("1.0.{}", minor);
    install(notice_json(version, base + "/files/never-fetched", zeros, std::string(128, '0')));
    out += available(version);
    err += download_failed(
        "[OTA SECURITY] Ed25519 signature verification FAILED \u2014 binary rejected and "
        "discarded. Possible supply-chain tampering detected.");
  }
  install(sign_release(r102, "1.0.2", base + "/files/r102"));
  out += available("1.0.2") + downloading("1.0.2", base + "/files/r102") +
         verified("1.0.2", fs::file_size(r102)) + swapped();
  EXPECT_EQ(updater_out(), out);
  EXPECT_EQ(updater_err(), err);
  EXPECT_EQ(downloads(), (std::vector<std::string>{"/status/404", "/files/r101", "/files/r102"}));
  EXPECT_EQ(test_support::read_file(m_exe), test_support::read_file(r102));
}

// Two Web HUDs of one executable, and a package manager beside them: the
// file at the executable's path is never replaced by a release that is not
// newer than it, checked before the download and again before the swap.
TEST_F(Install, NeverPutsAnOlderReleaseInPlaceOfTheFileOnDisk) {
  start();
  auto other = hud_test::start_program(m_exe.string(), {"ui", "-p", "0"}, hud_environment());
  ASSERT_NE(other->port, 0) << other->out() << other->err();
  const std::string base = server().base;
  std::map<std::string, fs::path> releases;
  for (const char* version : {"1.0.1", "1.0.3", "1.0.4", "1.0.5", "1.0.6", "1.0.7"}) {
    releases[version] = add_release(std::string("r") + version, version);
  }
  const auto url = [&](const char* version, const char* route = "files") {
    return fmt::format("{}/{}/r{}", base, route, version);
  };
  // A package manager's way: a whole new file renamed over the old.
  const auto put_in_place = [&](const char* version) {
    fs::copy_file(releases[version], m_app / "incoming");
    fs::rename(m_app / "incoming", m_exe);
  };
  const auto not_newer = [&](const char* version, const char* in_place) {
    return fmt::format("Available version '{}' is not newer than '{}', the version of {}", version,
                       in_place, m_exe.string());
  };

  install(sign_release(releases["1.0.3"], "1.0.3", url("1.0.3")));
  EXPECT_EQ(test_support::read_file(m_exe), test_support::read_file(releases["1.0.3"]));
  // The other HUD still runs 1.0.0 and gets a replayed genuine 1.0.1.
  install_into(*other, sign_release(releases["1.0.1"], "1.0.1", url("1.0.1")));
  std::string other_out = available("1.0.1");
  std::string other_err = download_failed(not_newer("1.0.1", "1.0.3"));
  put_in_place("1.0.5");
  install_into(*other, sign_release(releases["1.0.4"], "1.0.4", url("1.0.4")));
  other_out += available("1.0.4");
  other_err += download_failed(not_newer("1.0.4", "1.0.5"));
  // 1.0.7 arrives while the other HUD downloads 1.0.6: its swap refuses.
  offer_to(*other, sign_release(releases["1.0.6"], "1.0.6", url("1.0.6", "wait")));
  other_out += available("1.0.6") + downloading("1.0.6", url("1.0.6", "wait"));
  for (int i = 0; i < 1000 && updater_out(*other) != other_out; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  put_in_place("1.0.7");
  update_test::write_file(m_srv / "r1.0.6.go", "");
  wait_for_endings(*other, 3);
  other_out += verified("1.0.6", fs::file_size(releases["1.0.6"]));
  other_err += swap_failed(not_newer("1.0.6", "1.0.7"));
  EXPECT_EQ(updater_out(*other), other_out);
  EXPECT_EQ(other->err(), other_err);
  EXPECT_EQ(downloads(), (std::vector<std::string>{"/files/r1.0.3", "/wait/r1.0.6"}));
  EXPECT_EQ(folder_contents(m_app),
            (Folder{{"velarion-container", test_support::read_file(releases["1.0.7"])},
                    {"velarion-container.old", m_program_bytes}}));
}

// Proxies named in the HUD's environment, on another loopback address: a
// plain-HTTP release from this machine is fetched straight, never through
// them; an HTTPS release goes through the proxy, as the system's settings say.
TEST_F(Install, FetchesLoopbackHttpStraightAndHttpsThroughTheProxy) {
  const fs::path log = m_dir.path / "proxy.log";
  update_test::write_file(log, "");
  const auto proxy = update_test::start_proxy_server(log);
  ASSERT_TRUE(proxy);
  start({{"http_proxy", proxy->base},
         {"HTTP_PROXY", proxy->base},
         {"ALL_PROXY", proxy->base},
         {"https_proxy", proxy->base},
         {"SSL_CERT_FILE", update_test::fixture_path("tls/test-ca.pem").string()}});
  const auto r101 = add_release("r101", "1.0.1");
  const auto r102 = add_release("r102", "1.0.2");
  install(sign_release(r101, "1.0.1", server().base + "/files/r101"));
  EXPECT_EQ(test_support::read_file(log), "");
  install(sign_release(r102, "1.0.2", server(true).base + "/files/r102"));
  EXPECT_EQ(updater_err(), "");
  EXPECT_EQ(test_support::read_file(log),
            fmt::format("CONNECT localhost:{} HTTP/1.1\n", server(true).port));
  EXPECT_EQ(downloads(), (std::vector<std::string>{"/files/r101", "/files/r102"}));
  EXPECT_EQ(test_support::read_file(m_exe), test_support::read_file(r102));
}

}  // namespace
