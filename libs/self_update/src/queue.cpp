#include "queue.hpp"

#include <utility>

namespace self_update {

bool same_notice(const UpdateMetadata& a, const UpdateMetadata& b) {
  return version_key(a.version_available) == version_key(b.version_available) &&
         a.download_url == b.download_url && a.sha256 == b.sha256 &&
         a.signature_hex == b.signature_hex;
}

std::optional<UpdateMetadata> enqueue_notice(NoticeQueue& queue, UpdateMetadata notice) {
  VersionKey key = version_key(notice.version_available);
  if (const auto same_version = queue.waiting.find(key); same_version != queue.waiting.end()) {
    return std::exchange(same_version->second, std::move(notice));
  }
  std::optional<UpdateMetadata> dropped;
  if (queue.waiting.size() >= k_max_waiting_notices) {
    const auto lowest = std::prev(queue.waiting.end());
    if (lowest->first > key) {
      return notice;
    }
    dropped = std::move(lowest->second);
    queue.waiting.erase(lowest);
  }
  queue.waiting.emplace(std::move(key), std::move(notice));
  return dropped;
}

std::optional<UpdateMetadata> take_highest_notice(NoticeQueue& queue) {
  if (queue.waiting.empty()) {
    return std::nullopt;
  }
  UpdateMetadata notice = std::move(queue.waiting.begin()->second);
  queue.waiting.erase(queue.waiting.begin());
  return notice;
}

std::vector<UpdateMetadata> drop_notices_up_to(NoticeQueue& queue, const VersionKey& installed) {
  std::vector<UpdateMetadata> dropped;
  for (auto it = queue.waiting.lower_bound(installed); it != queue.waiting.end();) {
    dropped.push_back(std::move(it->second));
    it = queue.waiting.erase(it);
  }
  return dropped;
}

DownloadBudget::Clock::time_point next_download_at(const DownloadBudget& budget,
                                                   DownloadBudget::Clock::time_point now) {
  if (budget.started.size() < budget.per_minute || budget.started.empty()) {
    return now;
  }
  const auto free_at = budget.started.front() + std::chrono::minutes(1);
  return free_at > now ? free_at : now;
}

void spend_download(DownloadBudget& budget, DownloadBudget::Clock::time_point now) {
  budget.started.push_back(now);
  while (budget.started.size() > budget.per_minute) {
    budget.started.pop_front();
  }
}

}  // namespace self_update
