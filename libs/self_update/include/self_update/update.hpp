// The self-updater: an update notice names a newer release; the updater
// downloads it, checks its SHA-256 digest and the notice's Ed25519 signature,
// and swaps it in place of the running executable, which keeps running.
#pragma once

#include "host_inspect/error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace self_update {

// The largest release accepted: 150 MB.
inline constexpr std::uint64_t k_max_update_bytes = 150 * 1'048'576;

// The Ed25519 public key (64 hexadecimal digits) that release notices must be
// signed with, fixed when the program is built.
extern const std::string_view k_update_public_key_hex;

// The version of this program, "1.0.0".
extern const std::string_view k_current_version;

// An update notice. Its JSON form uses the same keys.
struct UpdateMetadata {
  std::string version_available;
  std::string download_url;
  std::string sha256;  // 64 hexadecimal digits, either case
  bool mandatory = false;
  std::optional<std::string> signature_hex;  // Ed25519 signature over the `sha256` text
};

// A notice from its JSON text: "missing field `sha256`", "duplicate field
// `sha256`", a wrong type or the JSON reader's own message. Other keys are ignored.
[[nodiscard]] host_inspect::Result<UpdateMetadata> parse_update_metadata(std::string_view json);

// Whether `available` is a higher version than `current`: both are compared as
// lists of dotted numbers, leading "v"s and pieces that are no number left out.
bool is_newer_version(std::string_view available, std::string_view current);

// Whether the download may be fetched from `url`: HTTPS, or plain HTTP from
// 127.0.0.1, localhost or [::1] (any port) only; never with user information.
bool is_allowed_download_url(std::string_view url);

// Checks an Ed25519 signature (RFC 8032) over `message` with a public key;
// key and signature as hexadecimal text, either case.
[[nodiscard]] host_inspect::Result<void> verify_update_signature(std::string_view public_key_hex,
                                                                 std::string_view message,
                                                                 std::string_view signature_hex);

// Replaces the running executable with `bytes`, the release of `version`
// (as its marker names it), once their digest is `expected_digest` and the
// file now at the executable's path is of a lower version, keeping the
// running release as "<name>.old" beside it: the executable is never missing
// on POSIX (on Windows a start repairs a swap cut short), and a failed swap
// leaves no staging file. Gives the executable's path.
[[nodiscard]] host_inspect::Result<std::filesystem::path> swap_executable(
    std::string_view bytes, std::string_view expected_digest, std::string_view version);

// Whether `url` carries user information ("https://user:password@host/"),
// which the updater never sends, nor prints.
bool has_user_information(std::string_view url);

// At the start of every run, before anything else: on Windows, finishes a
// swap that a kill cut short between its two moves (the executable missing),
// or moves the backup back, in the folder of the running executable.
// Nothing on POSIX, where the executable is never missing.
void repair_interrupted_update();

// Shared by every offer and installation of one process: the highest
// version installed, the notices waiting, the download client and its budget
// of downloads a minute.
struct UpdaterState;

// The state for a process. Deletes what killed or failed installations of
// earlier runs left beside the executable.
[[nodiscard]] host_inspect::Result<std::shared_ptr<UpdaterState>> make_updater_state();

// Takes a notice that names a version above the running one and every one
// installed in this run (others, and a notice already waiting or being
// installed, are dropped without a word): prints the notice line, then checks
// at once what needs no download (the URL, the digest's form, the signature
// over the digest, and the version known for that digest); a notice that
// fails them is refused and uses nothing up. One that passes waits for the
// updater's thread, in place of a waiting notice of its version, and the
// highest waiting is installed first. The caller never waits for a download.
void offer_update(const std::shared_ptr<UpdaterState>& state, const UpdateMetadata& notice);

// Waits until no installation is pending or running.
void wait_for_installations(const std::shared_ptr<UpdaterState>& state);

// Downloads, verifies and installs the release of `notice` on the calling
// thread: its version marker must name the notice's version. Reports by
// printing its progress to standard output and a failure to standard error.
void install_update(const UpdateMetadata& notice, const std::shared_ptr<UpdaterState>& state);

}  // namespace self_update
