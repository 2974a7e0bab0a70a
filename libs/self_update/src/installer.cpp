// Offering and installing updates: the checks a notice meets when it
// arrives, the waiting notices, the updater's thread and the progress lines.
#include "crypto.hpp"
#include "download.hpp"
#include "file_ops.hpp"
#include "host_inspect/text.hpp"
#include "http_client.hpp"
#include "queue.hpp"
#include "release_marker.hpp"
#include "self_update/update.hpp"
#include "swap.hpp"
#include "version.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace self_update {

const std::string_view k_update_public_key_hex = VELARION_UPDATE_PUBLIC_KEY_HEX;
const std::string_view k_current_version = VELARION_VERSION;

struct UpdaterState {
  std::string current_version;
  HttpClientPtr http;
  std::mutex mutex{};
  std::condition_variable changed{};  // the thread ended; or a test of the budget's wait
  std::string highest_installed{};    // empty until an installation succeeded
  NoticeQueue queue{};
  std::optional<UpdateMetadata> running{};  // the notice the updater's thread installs
  // What the marker of each verified release says, by its digest (lower
  // case): a notice that names that digest under another version is refused
  // without a download.
  std::map<std::string, host_inspect::Result<std::string>> marked_versions{};
  DownloadBudget budget{};
  bool installing = false;  // the updater's thread is at work
};

namespace {

constexpr auto k_download_time_limit = std::chrono::seconds(120);
constexpr std::size_t k_downloads_per_minute = 4;

// The budget of downloads a minute; a test build may set another
// (VELARION_TEST_UPDATE_DOWNLOADS_PER_MINUTE) for tests that download more.
std::size_t downloads_per_minute() {
#ifdef SELF_UPDATE_TEST_SEAMS
  if (const char* value = std::getenv("VELARION_TEST_UPDATE_DOWNLOADS_PER_MINUTE")) {
    if (const auto number = host_inspect::parse_unsigned<std::uint64_t>(value); number && *number) {
      return static_cast<std::size_t>(*number);
    }
  }
#endif
  return k_downloads_per_minute;
}

// One whole line at a time, so that lines of tasks on other threads never
// mix; texts from notices in it print as names from the system do, so that
// no control character reaches the terminal.
void print_line(std::FILE* stream, std::string_view line) {
  std::string text = host_inspect::printable_name(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void print_failure(std::string_view message) {
  print_line(stderr, "[OTA UPDATER] Background download failed: " + std::string(message));
}

bool is_digest_text(std::string_view text) {
  return text.size() == 64 &&
         text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string marker_refusal(std::string_view version,
                           const host_inspect::Result<std::string>& marked) {
  return marked
             ? fmt::format("[OTA SECURITY] Update v{} rejected: the signed release is version {}",
                           version, *marked)
             : fmt::format("[OTA SECURITY] Update v{} rejected: {}", version,
                           marked.error().message);
}

// What can be told of a notice without downloading anything: its URL, the
// form of its digest, its signature over the digest, and what the marker of
// a release with that digest said before. The state is locked.
std::optional<std::string> refusal_before_download(const UpdateMetadata& notice,
                                                   const UpdaterState& state) {
  if (has_user_information(notice.download_url)) {
    // Never sent, and never shown: it may hold a password.
    return "Download URL rejected: it carries a user name or password, which the updater never "
           "sends (the URL is not shown)";
  }
  if (!is_allowed_download_url(notice.download_url)) {
    return "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: " +
           notice.download_url;
  }
  const std::string_view digest = host_inspect::trim_whitespace(notice.sha256);
  if (!is_digest_text(digest)) {
    return fmt::format("The notice's SHA-256 digest is not 64 hexadecimal digits: {}",
                       notice.sha256);
  }
  if (!notice.signature_hex) {
    return fmt::format(
        "[OTA SECURITY] CRITICAL: Update v{} rejected \u2014 Ed25519 signature absent. All OTA "
        "binaries MUST carry a server-signed Ed25519 signature. Unsigned binary discarded.",
        notice.version_available);
  }
  if (!verify_update_signature(k_update_public_key_hex, notice.sha256, *notice.signature_hex)) {
    return "[OTA SECURITY] Ed25519 signature verification FAILED \u2014 binary rejected and "
           "discarded. Possible supply-chain tampering detected.";
  }
  if (const auto known = state.marked_versions.find(host_inspect::ascii_lower(digest));
      known != state.marked_versions.end() &&
      (!known->second || version_key(*known->second) != version_key(notice.version_available))) {
    return marker_refusal(notice.version_available, known->second);
  }
  return std::nullopt;
}

// Waits until the budget lets another download begin, and spends it.
void wait_for_download(const UpdateMetadata& notice, UpdaterState& state) {
  std::unique_lock lock(state.mutex);
  const auto now = DownloadBudget::Clock::now();
  const auto at = next_download_at(state.budget, now);
  if (at > now) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(at - now).count();
    print_line(stdout, fmt::format("[OTA UPDATER] Download of v{} waits {} s: at most {} "
                                   "downloads begin in a minute",
                                   notice.version_available, seconds, state.budget.per_minute));
    while (DownloadBudget::Clock::now() < at) {
      state.changed.wait_until(lock, at);
    }
  }
  spend_download(state.budget, DownloadBudget::Clock::now());
}

// Everything before the swap: the notice's version against the running
// one, those installed and the file in place, the download, its digest and
// the version the release says it is; gives the verified release.
host_inspect::Result<ByteBuffer> fetch_verified(const UpdateMetadata& notice, UpdaterState& state) {
  if (!is_newer_version(notice.version_available, state.current_version)) {
    return host_inspect::fail(fmt::format("Available version '{}' is not newer than current '{}'",
                                          notice.version_available, state.current_version));
  }
  {
    const std::lock_guard lock(state.mutex);
    if (!state.highest_installed.empty() &&
        !is_newer_version(notice.version_available, state.highest_installed)) {
      return host_inspect::fail(
          fmt::format("Available version '{}' is not newer than '{}', installed in this run",
                      notice.version_available, state.highest_installed));
    }
  }
  // Another process (a second Web HUD, a package manager) may have put a
  // newer release there: no download for what the swap would refuse.
  if (const auto executable = running_executable_path()) {
    if (const auto in_place = file_release_version(*executable);
        in_place && !is_newer_version(notice.version_available, *in_place)) {
      return host_inspect::fail(
          not_newer_than_in_place(notice.version_available, *in_place, *executable));
    }
  }
  wait_for_download(notice, state);
  print_line(stdout, fmt::format("[OTA UPDATER] Securely downloading update binary v{} from {}",
                                 notice.version_available, notice.download_url));
  TRY_ASSIGN(ByteBuffer release,
             download_release(*state.http, notice.download_url, k_max_update_bytes));
  const std::string computed = sha256_hex(release.view());
  if (!host_inspect::equals_ignoring_ascii_case(computed,
                                                host_inspect::trim_whitespace(notice.sha256))) {
    return host_inspect::fail(
        fmt::format("Cryptographic integrity mismatch! Expected SHA-256: {}, Computed: {}",
                    notice.sha256, computed));
  }
  // The signature covers the digest only, so a genuine older release could
  // be announced as any version: the release's own marker must name it.
  auto marked = release_version(release.view());
  {
    const std::lock_guard lock(state.mutex);
    state.marked_versions.insert_or_assign(computed, marked);
  }
  if (!marked || version_key(*marked) != version_key(notice.version_available)) {
    return host_inspect::fail(marker_refusal(notice.version_available, marked));
  }
  return release;
}

void install(const UpdateMetadata& notice, UpdaterState& state) {
  auto release = fetch_verified(notice, state);
  if (!release) {
    print_failure(release.error().message);
    return;
  }
  print_line(stdout,
             fmt::format("[OTA UPDATER] SHA-256 integrity verified successfully for v{} ({} bytes)",
                         notice.version_available, release->size));
  const auto swapped = swap_executable(release->view(), notice.sha256, notice.version_available);
  if (!swapped) {
    print_line(stderr, "[OTA UPDATER] Failed to apply binary swap: " + swapped.error().message);
    return;
  }
  print_line(stdout, "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " +
                         path_text(*swapped));
  const std::lock_guard lock(state.mutex);
  if (state.highest_installed.empty() ||
      is_newer_version(notice.version_available, state.highest_installed)) {
    state.highest_installed = notice.version_available;
  }
  for (const UpdateMetadata& lower :
       drop_notices_up_to(state.queue, version_key(state.highest_installed))) {
    print_line(stdout, fmt::format("[OTA UPDATER] Update v{} skipped: v{} is installed",
                                   lower.version_available, state.highest_installed));
  }
}

// The updater's thread: installs the highest waiting notice until none
// waits, then ends. Downloads take up to two minutes; no thread of the
// caller's waits for them.
void run_installations(std::shared_ptr<UpdaterState> state) {
  std::unique_lock lock(state->mutex);
  while (auto notice = take_highest_notice(state->queue)) {
    state->running = *notice;
    lock.unlock();
    install_update(*notice, state);
    lock.lock();
    state->running.reset();
  }
  state->installing = false;
  state->changed.notify_all();
}

}  // namespace

host_inspect::Result<std::shared_ptr<UpdaterState>> make_updater_state() {
  TRY_ASSIGN(HttpClientPtr http, make_http_client(k_download_time_limit));
  // Where the executable is now, before any swap has moved it; what earlier
  // runs left beside it goes.
  if (const auto executable = running_executable_path()) {
    remove_stale_updater_files(executable->parent_path());
  }
  auto state = std::make_shared<UpdaterState>();
  state->current_version = std::string(k_current_version);
  state->http = std::move(http);
  state->budget.per_minute = downloads_per_minute();
  return state;
}

void offer_update(const std::shared_ptr<UpdaterState>& state, const UpdateMetadata& notice) {
  if (!is_newer_version(notice.version_available, state->current_version)) {
    return;
  }
  {
    // The checks, the notice line and the queue under one lock: two offers
    // of one notice at the same moment take it once.
    const std::lock_guard lock(state->mutex);
    if (!state->highest_installed.empty() &&
        !is_newer_version(notice.version_available, state->highest_installed)) {
      return;
    }
    if (state->running && same_notice(*state->running, notice)) {
      return;
    }
    if (const auto waiting = state->queue.waiting.find(version_key(notice.version_available));
        waiting != state->queue.waiting.end() && same_notice(waiting->second, notice)) {
      return;
    }
    print_line(stdout,
               fmt::format("[OTA UPDATER] New version available: v{} (Current: v{}) | "
                           "Mandatory: {}",
                           notice.version_available, state->current_version, notice.mandatory));
    // A notice refused here used nothing up: a genuine notice of its
    // version is taken as ever.
    if (const auto refusal = refusal_before_download(notice, *state)) {
      print_failure(*refusal);
      return;
    }
    const VersionKey key = version_key(notice.version_available);
    if (const auto put_out = enqueue_notice(state->queue, notice)) {
      const auto taken = state->queue.waiting.find(key);
      const bool replaced = taken != state->queue.waiting.end() &&
                            same_notice(taken->second, notice) &&
                            version_key(put_out->version_available) == key;
      print_line(stdout,
                 replaced ? fmt::format("[OTA UPDATER] Update v{} skipped: a later notice of v{} "
                                        "takes its place",
                                        put_out->version_available, notice.version_available)
                          : fmt::format("[OTA UPDATER] Update v{} skipped: {} notices of higher "
                                        "versions wait",
                                        put_out->version_available, k_max_waiting_notices));
    }
    if (state->installing || state->queue.waiting.empty()) {
      return;
    }
    state->installing = true;
  }
  try {
    std::thread(run_installations, state).detach();
  } catch (const std::exception& e) {
    const std::lock_guard lock(state->mutex);
    state->queue.waiting.clear();
    state->installing = false;
    state->changed.notify_all();
    print_failure(e.what());
  }
}

void wait_for_installations(const std::shared_ptr<UpdaterState>& state) {
  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [&] { return !state->installing; });
}

void install_update(const UpdateMetadata& notice, const std::shared_ptr<UpdaterState>& state) {
  try {
    install(notice, *state);
  } catch (const std::exception& e) {
    // Memory running out on the way; nothing was swapped.
    print_failure(e.what());
  }
}

}  // namespace self_update
