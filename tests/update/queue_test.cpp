// The waiting notices and the budget of downloads, as plain records.
#include "queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using self_update::UpdateMetadata;

UpdateMetadata notice(std::string version, std::string url = "https://example.net/r") {
  UpdateMetadata n;
  n.version_available = std::move(version);
  n.download_url = std::move(url);
  n.sha256 = std::string(64, 'a');
  n.signature_hex = std::string(128, 'b');
  return n;
}

std::vector<std::string> waiting(const self_update::NoticeQueue& queue) {
  std::vector<std::string> versions;
  for (const auto& [key, n] : queue.waiting) {
    versions.push_back(n.version_available + " " + n.download_url);
  }
  return versions;
}

TEST(NoticeQueue, OnePerVersionTheHighestFirstTheLaterOfAVersionKept) {
  self_update::NoticeQueue queue;
  EXPECT_FALSE(self_update::enqueue_notice(queue, notice("1.0.2", "a")));
  EXPECT_FALSE(self_update::enqueue_notice(queue, notice("1.0.10", "b")));
  EXPECT_FALSE(self_update::enqueue_notice(queue, notice("1.0.3", "c")));
  const auto replaced = self_update::enqueue_notice(queue, notice("v1.0.2.0", "d"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->download_url, "a");
  EXPECT_EQ(waiting(queue), (std::vector<std::string>{"1.0.10 b", "1.0.3 c", "v1.0.2.0 d"}));
  EXPECT_EQ(self_update::take_highest_notice(queue)->version_available, "1.0.10");
  const auto dropped = self_update::drop_notices_up_to(queue, self_update::version_key("1.0.3"));
  ASSERT_EQ(dropped.size(), 2U);
  EXPECT_EQ(dropped[0].version_available, "1.0.3");
  EXPECT_TRUE(queue.waiting.empty());
  EXPECT_FALSE(self_update::take_highest_notice(queue));
}

TEST(NoticeQueue, AFullQueueLetsTheLowestGo) {
  self_update::NoticeQueue queue;
  for (std::size_t i = 0; i < self_update::k_max_waiting_notices; ++i) {
    EXPECT_FALSE(self_update::enqueue_notice(queue, notice("2.0." + std::to_string(i + 1))));
  }
  const auto lowest = self_update::enqueue_notice(queue, notice("3.0.0"));
  ASSERT_TRUE(lowest);
  EXPECT_EQ(lowest->version_available, "2.0.1");
  const auto itself = self_update::enqueue_notice(queue, notice("1.0.9"));
  ASSERT_TRUE(itself);
  EXPECT_EQ(itself->version_available, "1.0.9");
  EXPECT_EQ(queue.waiting.size(), self_update::k_max_waiting_notices);
}

TEST(SameNotice, MandatoryAndTheVersionsSpellingDoNotCount) {
  UpdateMetadata a = notice("1.0.1");
  UpdateMetadata b = notice("v1.0.1.0");
  b.mandatory = true;
  EXPECT_TRUE(self_update::same_notice(a, b));
  b.download_url = "https://example.net/other";
  EXPECT_FALSE(self_update::same_notice(a, b));
  b = notice("1.0.1");
  b.signature_hex.reset();
  EXPECT_FALSE(self_update::same_notice(a, b));
}

TEST(DownloadBudget, AtMostSoManyDownloadsBeginInAnySixtySeconds) {
  using std::chrono::seconds;
  self_update::DownloadBudget budget;
  budget.per_minute = 3;
  const auto t0 = self_update::DownloadBudget::Clock::time_point() + std::chrono::hours(1);
  for (const int at : {0, 10, 20}) {
    EXPECT_EQ(self_update::next_download_at(budget, t0 + seconds(at)), t0 + seconds(at));
    self_update::spend_download(budget, t0 + seconds(at));
  }
  // The fourth waits until the first is a minute old; then the second's turn.
  EXPECT_EQ(self_update::next_download_at(budget, t0 + seconds(30)), t0 + seconds(60));
  self_update::spend_download(budget, t0 + seconds(60));
  EXPECT_EQ(self_update::next_download_at(budget, t0 + seconds(61)), t0 + seconds(70));
  EXPECT_EQ(self_update::next_download_at(budget, t0 + seconds(200)), t0 + seconds(200));
}

}  // namespace
