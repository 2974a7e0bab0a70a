// Offers and installations that meet on several threads: in the real
// program's HUD, and offers of one version from many threads at once.
#include "install_fixture.hpp"
#include "self_update/update.hpp"

#include <barrier>
#include <thread>

namespace {

using update_test::folder_contents;
namespace fs = std::filesystem;

class Overlap : public update_test::InstallTest {};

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

// Many notices while one installation is under way (its download held until
// the test lets it go on): only the highest waits, each lower pending one is
// skipped, and a notice below the pending one is dropped.
TEST_F(Overlap, AtMostOneInstallationWaitsTheHighestOffered) {
  start();
  const auto first = add_release("first", "1.0.1");
  const auto last = add_release("last", "1.0.40");
  const std::string base = server().base;
  offer(update_test::sign_release(first, "1.0.1", base + "/wait/first"));
  const std::string first_download = downloading("1.0.1", base + "/wait/first");
  for (int i = 0; i < 1000 && updater_out().find(first_download) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string expected = available("1.0.1") + first_download;
  ASSERT_EQ(updater_out(), expected);
  const std::string last_url = base + "/files/last";
  const std::string last_notice = update_test::sign_release(last, "1.0.40", last_url);
  for (int minor = 2; minor < 40; ++minor) {
    const std::string version = fmt::format("1.0.{}", minor);
    offer(update_test::notice_json(version, base + "/files/never-fetched", std::string(64, '0'),
                                   std::string(128, '0')));
    expected += available(version);
    if (minor > 2) {
      expected +=
          fmt::format("[OTA UPDATER] Update v1.0.{} skipped: v{} is newer\n", minor - 1, version);
    }
  }
  offer(last_notice);
  // Below the pending one: dropped without a word.
  offer(update_test::notice_json("1.0.39.1", base + "/files/never-fetched", std::string(64, '0'),
                                 std::string(128, '0')));
  expected += available("1.0.40") + "[OTA UPDATER] Update v1.0.39 skipped: v1.0.40 is newer\n";
  EXPECT_EQ(updater_out(), expected);
  update_test::write_file(m_srv / "first.go", "");
  wait_for_installations(2);
  EXPECT_EQ(updater_out(), expected + verified("1.0.1", fs::file_size(first)) + swapped() +
                               downloading("1.0.40", last_url) +
                               verified("1.0.40", fs::file_size(last)) + swapped());
  EXPECT_EQ(updater_err(), "");
  EXPECT_EQ(test_support::read_file(m_exe), test_support::read_file(last));
}

// No runtime of the caller's runs the installation: offer_update returns, and
// the updater's own thread installs (here: refuses the URL).
TEST(OfferUpdate, OneVersionOfferedFromManyThreadsAtOnceIsTakenOnce) {
  auto state = self_update::make_updater_state();
  ASSERT_TRUE(state) << state.error().message;
  self_update::UpdateMetadata notice;
  notice.version_available = "1.0.1";
  notice.download_url = "http://example.net/never-fetched";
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
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[OTA UPDATER] New version available: v1.0.1 (Current: v1.0.0) | Mandatory: false\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[OTA UPDATER] Background download failed: Insecure download URL rejected. OTA "
            "updates must be downloaded over HTTPS: http://example.net/never-fetched\n");
}

}  // namespace
