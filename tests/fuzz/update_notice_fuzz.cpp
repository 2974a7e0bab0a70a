// An update notice as it arrives at the running program (the body of
// POST /api/update): the parser, then what the installer asks of a notice
// before it downloads anything: the version order, the download URL rule and
// the signature check over the digest text.
#include "fuzz_support.hpp"
#include "self_update/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto notice = self_update::parse_update_metadata(fuzz_support::as_text(data, size));
  if (!notice) {
    FUZZ_CHECK(!notice.error().message.empty());
    return 0;
  }
  const bool newer =
      self_update::is_newer_version(notice->version_available, self_update::k_current_version);
  // The order is strict: a version is never newer than itself, and of two
  // versions at most one is newer.
  FUZZ_CHECK(!self_update::is_newer_version(notice->version_available, notice->version_available));
  FUZZ_CHECK(!newer || !self_update::is_newer_version(self_update::k_current_version,
                                                      notice->version_available));
  if (self_update::is_allowed_download_url(notice->download_url)) {
    FUZZ_CHECK(notice->download_url.starts_with("https://") ||
               notice->download_url.starts_with("http://"));
  }
  if (notice->signature_hex) {
    (void)self_update::verify_update_signature(self_update::k_update_public_key_hex, notice->sha256,
                                               *notice->signature_hex);
  }
  return 0;
}
