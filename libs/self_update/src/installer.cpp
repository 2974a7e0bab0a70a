// Offering and installing updates: the handled versions, the one pending
// installation, the updater's thread and the progress lines.
#include "crypto.hpp"
#include "download.hpp"
#include "file_ops.hpp"
#include "host_inspect/text.hpp"
#include "http_client.hpp"
#include "release_marker.hpp"
#include "self_update/update.hpp"
#include "version.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace self_update {

const std::string_view k_update_public_key_hex = VELARION_UPDATE_PUBLIC_KEY_HEX;
const std::string_view k_current_version = VELARION_VERSION;

namespace {

// A version as the numbers it compares by, without trailing zeros: "v1.0.1",
// "1.0.01" and "1.0.1.0" are one version.
using VersionKey = std::vector<std::uint64_t>;

VersionKey version_key(std::string_view version) {
  VersionKey key = version_numbers(version);
  while (!key.empty() && key.back() == 0) {
    key.pop_back();
  }
  return key;
}

}  // namespace

struct UpdaterState {
  std::string current_version;
  HttpClientPtr http;
  std::mutex mutex{};
  std::condition_variable idle{};
  std::set<VersionKey> handled_versions{};  // grows, but for releases that were not that version
  std::string highest_installed{};          // empty until an installation succeeded
  std::optional<UpdateMetadata> pending{};  // the one installation waiting for the thread
  bool installing = false;                  // the updater's thread is at work
};

namespace {

constexpr auto k_download_time_limit = std::chrono::seconds(120);

// One whole line at a time, so that lines of tasks on other threads never
// mix; texts from notices in it print as names from the system do, so that
// no control character reaches the terminal.
void print_line(std::FILE* stream, std::string_view line) {
  std::string text = host_inspect::printable_name(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Marks the version handled; false when it already was.
bool mark_handled(UpdaterState& state, std::string_view version) {
  const std::lock_guard lock(state.mutex);
  return state.handled_versions.insert(version_key(version)).second;
}

std::string highest_installed(UpdaterState& state) {
  const std::lock_guard lock(state.mutex);
  return state.highest_installed;
}

// Everything before the swap: the notice's version and URL, the download, its
// digest, the signature and the version the release says it is; gives the
// verified release.
host_inspect::Result<ByteBuffer> fetch_verified(const UpdateMetadata& notice, UpdaterState& state) {
  if (!is_newer_version(notice.version_available, state.current_version)) {
    return host_inspect::fail(fmt::format("Available version '{}' is not newer than current '{}'",
                                          notice.version_available, state.current_version));
  }
  if (const std::string installed = highest_installed(state);
      !installed.empty() && !is_newer_version(notice.version_available, installed)) {
    return host_inspect::fail(
        fmt::format("Available version '{}' is not newer than '{}', installed in this run",
                    notice.version_available, installed));
  }
  if (!is_allowed_download_url(notice.download_url)) {
    return host_inspect::fail(
        "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: " +
        notice.download_url);
  }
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
  if (!notice.signature_hex) {
    return host_inspect::fail(fmt::format(
        "[OTA SECURITY] CRITICAL: Update v{} rejected \u2014 Ed25519 signature absent. All OTA "
        "binaries MUST carry a server-signed Ed25519 signature. Unsigned binary discarded.",
        notice.version_available));
  }
  if (!verify_update_signature(k_update_public_key_hex, notice.sha256, *notice.signature_hex)) {
    return host_inspect::fail(
        "[OTA SECURITY] Ed25519 signature verification FAILED \u2014 binary rejected and "
        "discarded. Possible supply-chain tampering detected.");
  }
  // The signature covers the digest only, so a genuine older release could
  // be announced as any version: the release's own marker must name it.
  const auto marked = release_version(release.view());
  if (!marked || version_key(*marked) != version_key(notice.version_available)) {
    {
      // The version itself was not handled: a genuine release of it may still come.
      const std::lock_guard lock(state.mutex);
      state.handled_versions.erase(version_key(notice.version_available));
    }
    return host_inspect::fail(
        marked ? fmt::format("[OTA SECURITY] Update v{} rejected: the signed release is version {}",
                             notice.version_available, *marked)
               : fmt::format("[OTA SECURITY] Update v{} rejected: {}", notice.version_available,
                             marked.error().message));
  }
  return release;
}

void install(const UpdateMetadata& notice, UpdaterState& state) {
  (void)mark_handled(state, notice.version_available);
  auto release = fetch_verified(notice, state);
  if (!release) {
    print_line(stderr, "[OTA UPDATER] Background download failed: " + release.error().message);
    return;
  }
  print_line(stdout,
             fmt::format("[OTA UPDATER] SHA-256 integrity verified successfully for v{} ({} bytes)",
                         notice.version_available, release->size));
  const auto swapped = swap_executable(release->view(), notice.sha256);
  if (!swapped) {
    print_line(stderr, "[OTA UPDATER] Failed to apply binary swap: " + swapped.error().message);
    return;
  }
  {
    const std::lock_guard lock(state.mutex);
    if (state.highest_installed.empty() ||
        is_newer_version(notice.version_available, state.highest_installed)) {
      state.highest_installed = notice.version_available;
    }
  }
  print_line(stdout, "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " +
                         path_text(*swapped));
}

// The updater's thread: installs the pending notice until there is none,
// then ends. Downloads take up to two minutes; no thread of the caller's
// waits for them.
void run_installations(std::shared_ptr<UpdaterState> state) {
  std::unique_lock lock(state->mutex);
  while (state->pending) {
    const UpdateMetadata notice = std::move(*state->pending);
    state->pending.reset();
    lock.unlock();
    install_update(notice, state);
    lock.lock();
  }
  state->installing = false;
  state->idle.notify_all();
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
  return state;
}

void offer_update(const std::shared_ptr<UpdaterState>& state, const UpdateMetadata& notice) {
  if (!is_newer_version(notice.version_available, state->current_version)) {
    return;
  }
  {
    // The checks and the insertion under one lock: two offers of one version
    // at the same moment start one installation.
    const std::lock_guard lock(state->mutex);
    if (!state->highest_installed.empty() &&
        !is_newer_version(notice.version_available, state->highest_installed)) {
      return;
    }
    if (state->pending &&
        !is_newer_version(notice.version_available, state->pending->version_available)) {
      return;
    }
    if (!state->handled_versions.insert(version_key(notice.version_available)).second) {
      return;
    }
    print_line(stdout,
               fmt::format("[OTA UPDATER] New version available: v{} (Current: v{}) | "
                           "Mandatory: {}",
                           notice.version_available, state->current_version, notice.mandatory));
    if (state->pending) {
      print_line(stdout, fmt::format("[OTA UPDATER] Update v{} skipped: v{} is newer",
                                     state->pending->version_available, notice.version_available));
    }
    // At most one installation waits: the highest version offered.
    state->pending = notice;
    if (state->installing) {
      return;
    }
    state->installing = true;
  }
  try {
    std::thread(run_installations, state).detach();
  } catch (const std::exception& e) {
    const std::lock_guard lock(state->mutex);
    state->pending.reset();
    state->installing = false;
    state->idle.notify_all();
    print_line(stderr, std::string("[OTA UPDATER] Background download failed: ") + e.what());
  }
}

void wait_for_installations(const std::shared_ptr<UpdaterState>& state) {
  std::unique_lock lock(state->mutex);
  state->idle.wait(lock, [&] { return !state->installing; });
}

void install_update(const UpdateMetadata& notice, const std::shared_ptr<UpdaterState>& state) {
  try {
    install(notice, *state);
  } catch (const std::exception& e) {
    // Memory running out on the way; nothing was swapped.
    print_line(stderr, std::string("[OTA UPDATER] Background download failed: ") + e.what());
  }
}

}  // namespace self_update
