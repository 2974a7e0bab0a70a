// Offers and installations that meet on several threads: in the real
// program's HUD, and offers of one version from many threads at once.
#include "install_fixture.hpp"
#include "self_update/update.hpp"

#include <barrier>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>

namespace {

using update_test::folder_contents;
namespace fs = std::filesystem;

class Overlap : public update_test::InstallTest {};

// The threads of this process now, as Linux lists them.
std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), {}));
}

// The first release arrives late; the second installation, offered while the
// first downloads, waits for the first to finish instead of working on the
// same staging and backup files (the HUD has a worker thread per processor
// that could run it).
TEST_F(Overlap, TheLaterInstallationWaitsForTheEarlier) {
  start();
  const auto first = add_release("first", "1.0.1");
  const auto second = add_release("second", "1.0.2");
  const std::string base = server().base;
  const std::string first_notice = update_test::sign_release(first, "1.0.1", base + "/slow/first");
  const std::string second_notice =
      update_test::sign_release(second, "1.0.2", base + "/files/second");
  offer(first_notice);
  // The second is offered once the first has left the queue for the
  // updater's thread: offered before that, it would take the first's place
  // as the one pending installation (the higher version wins).
  const std::string first_download = downloading("1.0.1", base + "/slow/first");
  for (int i = 0; i < 1000 && updater_out().find(first_download) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(updater_out().find(first_download), std::string::npos) << updater_out();
  offer(second_notice);
  wait_for_installations(2);
  // The notice lines come as the notices do; the installations one after the other.
  std::string notices, installations;
  for (const auto& line : test_support::lines_of(updater_out())) {
    (line.starts_with("[OTA UPDATER] New version available") ? notices : installations) +=
        line + "\n";
  }
  EXPECT_EQ(notices, available("1.0.1") + available("1.0.2"));
  EXPECT_EQ(installations, downloading("1.0.1", base + "/slow/first") +
                               verified("1.0.1", fs::file_size(first)) + swapped() +
                               downloading("1.0.2", base + "/files/second") +
                               verified("1.0.2", fs::file_size(second)) + swapped());
  EXPECT_EQ(updater_err(), "");
  // The second swap moved the first release to the backup name.
  EXPECT_EQ(folder_contents(m_app),
            (std::map<std::string, std::string>{
                {"velarion-container", test_support::read_file(second)},
                {"velarion-container.old", test_support::read_file(first)}}));
}

// Notices that wait while one installation is under way (its download held
// until the test lets it go on): one per version, the highest first, and a
// forged notice above a genuine one never drops it. The forged 1.0.3 is the
// genuine 1.0.2's digest and signature announced as 1.0.3: it is fetched,
// its marker says 1.0.2, and the genuine 1.0.2 behind it is installed. A
// notice of a version already waiting takes that one's place; junk never
// waits.
TEST_F(Overlap, ForgedNoticesInTheQueueNeverDropAGenuineOneBehindThem) {
  start();
  const auto first = add_release("first", "1.0.1");
  const auto genuine = add_release("genuine", "1.0.2");
  const std::string base = server().base;
  offer(update_test::sign_release(first, "1.0.1", base + "/wait/first"));
  const std::string first_download = downloading("1.0.1", base + "/wait/first");
  for (int i = 0; i < 1000 && updater_out().find(first_download) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string expected = available("1.0.1") + first_download;
  ASSERT_EQ(updater_out(), expected);
  const std::string genuine_url = base + "/files/genuine";
  const std::string digest =
      test_support::run_program("/usr/bin/sha256sum", {genuine.string()}).out.substr(0, 64);
  const std::string signature = update_test::sign_text(digest);
  // The genuine digest and signature at a URL that fails, then the genuine
  // notice: the later notice of 1.0.2 takes the earlier's place.
  offer(update_test::notice_json("1.0.2", base + "/status/404", digest, signature));
  offer(update_test::notice_json("1.0.3", genuine_url, digest, signature));
  offer(update_test::sign_release(genuine, "1.0.2", genuine_url));
  expected += available("1.0.2") + available("1.0.3") + available("1.0.2") +
              "[OTA UPDATER] Update v1.0.2 skipped: a later notice of v1.0.2 takes its place\n";
  std::string err;
  for (int minor = 4; minor < 24; ++minor) {
    const std::string version = fmt::format("1.0.{}", minor);
    offer(update_test::notice_json(version, base + "/files/never-fetched", std::string(64, '0'),
                                   std::string(128, '0')));
    expected += available(version);
    err += download_failed(
        "[OTA SECURITY] Ed25519 signature verification FAILED \u2014 binary rejected and "
        "discarded. Possible supply-chain tampering detected.");
  }
  EXPECT_EQ(updater_out(), expected);
  update_test::write_file(m_srv / "first.go", "");
  wait_for_installations(20 + 3);
  expected += verified("1.0.1", fs::file_size(first)) + swapped() +
              downloading("1.0.3", genuine_url) + downloading("1.0.2", genuine_url) +
              verified("1.0.2", fs::file_size(genuine)) + swapped();
  err +=
      download_failed("[OTA SECURITY] Update v1.0.3 rejected: the signed release is version 1.0.2");
  EXPECT_EQ(updater_out(), expected);
  EXPECT_EQ(updater_err(), err);
  EXPECT_EQ(downloads(),
            (std::vector<std::string>{"/wait/first", "/files/genuine", "/files/genuine"}));
  EXPECT_EQ(test_support::read_file(m_exe), test_support::read_file(genuine));

  // The replay again, under yet another version: the marker of that digest
  // is known now, so nothing is fetched.
  install(update_test::notice_json("1.0.30", genuine_url, digest, signature));
  EXPECT_EQ(updater_err(), err + download_failed("[OTA SECURITY] Update v1.0.30 rejected: the "
                                                 "signed release is version 1.0.2"));
  EXPECT_EQ(downloads().size(), 3U);
}

// No runtime of the caller's runs the installation: offer_update returns, and
// the updater's own thread installs (here: finds nothing listening).
TEST(OfferUpdate, OneVersionOfferedFromManyThreadsAtOnceIsTakenOnce) {
  auto state = self_update::make_updater_state();
  ASSERT_TRUE(state) << state.error().message;
  self_update::UpdateMetadata notice;
  notice.version_available = "1.0.1";
  notice.download_url = "http://127.0.0.1:1/never-fetched";
  notice.sha256 = std::string(64, '0');
  notice.signature_hex = update_test::sign_text(notice.sha256);
  // ThreadSanitizer starts a thread of its own with the first new thread.
  std::thread([] {}).join();
  const std::size_t threads_before = thread_count();
  constexpr int k_threads = 8;
  std::barrier start(k_threads);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int i = 0; i < k_threads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      self_update::offer_update(*state, notice);
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  self_update::wait_for_installations(*state);
  // The updater's thread is detached and ends just after: the test waits
  // for it, so that the process does not end while it still runs (libcurl's
  // TLS library frees that thread's state as the thread ends, and the leak
  // check at exit would count it as lost).
  for (int i = 0; i < 500 && thread_count() > threads_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[OTA UPDATER] New version available: v1.0.1 (Current: v1.0.0) | Mandatory: false\n"
            "[OTA UPDATER] Securely downloading update binary v1.0.1 from "
            "http://127.0.0.1:1/never-fetched\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[OTA UPDATER] Background download failed: Failed to send update download request: "
            "Couldn't connect to server\n");
}

}  // namespace
