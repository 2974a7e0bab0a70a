// Times the verification of a release as the updater does it: the digest
// after the download, the digest again before the swap, and the signature
// check over the notice's digest text.
//   update_bench RELEASE NOTICE_JSON RUNS
// Prints one line per run: "digest_ms swap_digest_ms signature_ms".
#include "crypto.hpp"
#include "host_inspect/text.hpp"
#include "self_update/update.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

template <typename Work>
double milliseconds(Work work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: update_bench RELEASE NOTICE_JSON RUNS\n");
    return 2;
  }
  const std::string release = read_all(argv[1]);
  const auto notice = self_update::parse_update_metadata(read_all(argv[2]));
  if (!notice || !notice->signature_hex) {
    std::fprintf(stderr, "update_bench: not a signed notice\n");
    return 1;
  }
  const int runs = std::atoi(argv[3]);
  for (int run = 0; run < runs; ++run) {
    bool ok = true;
    const double digest = milliseconds([&] {
      ok &= host_inspect::equals_ignoring_ascii_case(self_update::sha256_hex(release),
                                                     host_inspect::trim_whitespace(notice->sha256));
    });
    const double swap_digest = milliseconds([&] {
      ok &= host_inspect::equals_ignoring_ascii_case(self_update::sha256_hex(release),
                                                     notice->sha256);
    });
    const double signature = milliseconds([&] {
      ok &= static_cast<bool>(self_update::verify_update_signature(
          self_update::k_update_public_key_hex, notice->sha256, *notice->signature_hex));
    });
    if (!ok) {
      std::fprintf(stderr, "update_bench: the release does not verify\n");
      return 1;
    }
    std::printf("%.3f %.3f %.3f\n", digest, swap_digest, signature);
  }
  return 0;
}
