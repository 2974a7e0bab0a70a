// Offers and installations that meet on several threads: in the real
// program's HUD, and offers of one version from many threads at once.
#include "install_fixture.hpp"
#include "self_update/update.hpp"

#include <asio/io_context.hpp>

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

TEST(OfferUpdate, OneVersionOfferedFromManyThreadsAtOnceIsTakenOnce) {
  asio::io_context io;  // never run: the queued installation is dropped with it
  auto state = self_update::make_updater_state(io.get_executor());
  ASSERT_TRUE(state) << state.error().message;
  self_update::UpdateMetadata notice;
  notice.version_available = "1.0.1";
  notice.download_url = "http://example.net/never-fetched";
  constexpr int k_threads = 8;
  std::barrier start(k_threads);
  testing::internal::CaptureStdout();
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
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[OTA UPDATER] New version available: v1.0.1 (Current: v1.0.0) | Mandatory: false\n");
}

}  // namespace
