// Offering and installing updates: the handled versions, the queue of
// installations and the progress lines.
#include "crypto.hpp"
#include "download.hpp"
#include "file_ops.hpp"
#include "host_inspect/text.hpp"
#include "http_client.hpp"
#include "self_update/update.hpp"

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <set>

namespace self_update {

const std::string_view k_update_public_key_hex = VELARION_UPDATE_PUBLIC_KEY_HEX;
const std::string_view k_current_version = VELARION_VERSION;

struct UpdaterState {
  std::string current_version;
  HttpClientPtr http;
  // Installations run here one after another: the later of two waits, without
  // holding a thread, until the earlier has finished with the staging and
  // backup files.
  asio::strand<asio::any_io_executor> installations;
  std::mutex handled_mutex{};
  std::set<std::string> handled_versions{};  // only ever grows
};

namespace {

constexpr auto k_download_time_limit = std::chrono::seconds(120);

// One whole line at a time, so that lines of tasks on other threads never mix.
void print_line(std::FILE* stream, std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Marks the version handled; false when it already was.
bool mark_handled(UpdaterState& state, const std::string& version) {
  const std::lock_guard lock(state.handled_mutex);
  return state.handled_versions.insert(version).second;
}

// Everything before the swap: the notice's version and URL, the download, its
// digest and the signature; gives the verified release.
host_inspect::Result<ByteBuffer> fetch_verified(const UpdateMetadata& notice, UpdaterState& state) {
  if (!is_newer_version(notice.version_available, state.current_version)) {
    return host_inspect::fail(fmt::format("Available version '{}' is not newer than current '{}'",
                                          notice.version_available, state.current_version));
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
  print_line(stdout, "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " +
                         path_text(*swapped));
}

}  // namespace

host_inspect::Result<std::shared_ptr<UpdaterState>> make_updater_state(
    asio::any_io_executor executor) {
  TRY_ASSIGN(HttpClientPtr http, make_http_client(k_download_time_limit));
  // Where the executable is now, before any swap has moved it.
  (void)running_executable_path();
  return std::shared_ptr<UpdaterState>(new UpdaterState{
      std::string(k_current_version), std::move(http), asio::make_strand(std::move(executor))});
}

void offer_update(const std::shared_ptr<UpdaterState>& state, const UpdateMetadata& notice) {
  if (!is_newer_version(notice.version_available, state->current_version)) {
    return;
  }
  // The look-up and the insertion under one lock: two offers of one version
  // at the same moment start one installation.
  if (!mark_handled(*state, notice.version_available)) {
    return;
  }
  print_line(stdout,
             fmt::format("[OTA UPDATER] New version available: v{} (Current: v{}) | "
                         "Mandatory: {}",
                         notice.version_available, state->current_version, notice.mandatory));
  asio::post(state->installations, [state, notice] { install_update(notice, state); });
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
