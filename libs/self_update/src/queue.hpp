// The notices that wait for the updater's thread, and the budget of
// downloads a minute: plain records that the installer keeps under its lock.
#pragma once

#include "self_update/update.hpp"
#include "version.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace self_update {

// Whether two notices would fetch and check the same release: one version,
// URL, digest and signature (`mandatory` only shows in the notice line).
bool same_notice(const UpdateMetadata& a, const UpdateMetadata& b);

// At most this many notices wait; a notice is one of them until the
// updater's thread takes it.
inline constexpr std::size_t k_max_waiting_notices = 8;

// The waiting notices, one per version, the highest first.
struct NoticeQueue {
  std::map<VersionKey, UpdateMetadata, std::greater<>> waiting;
};

// Puts `notice` in the queue, in place of a waiting notice of its version
// (the later notice of a version is the one tried). In a full queue the
// lowest notice makes room, unless `notice` is lower still. Gives the notice
// that was put out, or `notice` itself when it found no room; nothing when
// none was.
std::optional<UpdateMetadata> enqueue_notice(NoticeQueue& queue, UpdateMetadata notice);

// The notice of the highest version, out of the queue.
std::optional<UpdateMetadata> take_highest_notice(NoticeQueue& queue);

// Takes out every waiting notice of `installed` or below, highest first.
std::vector<UpdateMetadata> drop_notices_up_to(NoticeQueue& queue, const VersionKey& installed);

// At most `per_minute` downloads begin in any sixty seconds, so that notices
// which pass every check but the download's cannot keep the updater busy.
struct DownloadBudget {
  using Clock = std::chrono::steady_clock;
  std::size_t per_minute = 4;
  std::deque<Clock::time_point> started{};  // the last `per_minute` starts, oldest first
};

// When the next download may begin: `now`, or a minute after the oldest of
// the last `per_minute` starts.
DownloadBudget::Clock::time_point next_download_at(const DownloadBudget& budget,
                                                   DownloadBudget::Clock::time_point now);

// Counts a download that begins at `now`.
void spend_download(DownloadBudget& budget, DownloadBudget::Clock::time_point now);

}  // namespace self_update
