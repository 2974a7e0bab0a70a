#include "crypto.hpp"

#include "self_update/update.hpp"

#include <fmt/format.h>
#include <gcrypt.h>

#include <array>
#include <cstdint>
#include <limits>

namespace self_update {

namespace {

// libgcrypt wants its version check and the end of its set-up before any
// other call, once per process.
void prepare_gcrypt() {
  static const bool ready = [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
}

// One libgcrypt S-expression, released with its owner.
struct Sexp {
  gcry_sexp_t value = nullptr;
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(value); }
};

using Bytes32 = std::array<std::uint8_t, 32>;

// Whether the 32 bytes, read as a little-endian number, are below `limit`
// (also little-endian).
bool below(std::string_view bytes, const Bytes32& limit) {
  for (std::size_t i = bytes.size(); i-- > 0;) {
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    if (byte != limit[i]) {
      return byte < limit[i];
    }
  }
  return false;
}

// The order L of the Ed25519 group, 2^252 + 27742317777372353535851937790883648493.
constexpr Bytes32 k_group_order = {0xED, 0xD3, 0xF5, 0x5C, 0x1A, 0x63, 0x12, 0x58, 0xD6, 0x9C, 0xF7,
                                   0xA2, 0xDE, 0xF9, 0xDE, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The field prime p, 2^255 - 19.
constexpr Bytes32 k_field_prime = {0xED, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};

// Whether a 32-byte encoded point is one libgcrypt can take as a public key:
// y (the low 255 bits) below p, and the point on the curve. libgcrypt 1.10
// aborts the process on a key whose x or y is below 2^192 (numbers of fewer
// than four 64-bit words), so those are refused before it works with them; a
// key made at random is among them with a chance of about 2^-62.
bool usable_public_key(std::string_view key) {
  std::string y(key);
  y[31] = static_cast<char>(static_cast<std::uint8_t>(y[31]) & 0x7F);
  if (!below(y, k_field_prime) || y.find_first_not_of('\0', 24) == std::string::npos) {
    return false;
  }
  Sexp sexp;
  if (gcry_sexp_build(&sexp.value, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                      static_cast<int>(key.size()), key.data()) != 0) {
    return false;
  }
  gcry_ctx_t context = nullptr;
  if (gcry_mpi_ec_new(&context, sexp.value, nullptr) != 0) {
    return false;
  }
  bool usable = false;
  if (gcry_mpi_point_t point = gcry_mpi_ec_get_point("q", context, 1); point != nullptr) {
    gcry_mpi_t x = gcry_mpi_new(0);
    gcry_mpi_point_get(x, nullptr, nullptr, point);
    usable = gcry_mpi_get_nbits(x) > 192 && gcry_mpi_ec_curve_point(point, context) != 0;
    gcry_mpi_release(x);
    gcry_mpi_point_release(point);
  }
  gcry_ctx_release(context);
  return usable;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::string lower_hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    text += k_digits[bytes[i] >> 4];
    text += k_digits[bytes[i] & 0x0F];
  }
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  prepare_gcrypt();
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), bytes.data(), bytes.size());
  return lower_hex(digest.data(), digest.size());
}

host_inspect::Result<std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) {
    return host_inspect::fail("Odd number of hexadecimal digits");
  }
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) {
      const std::size_t at = high < 0 ? i : i + 1;
      return host_inspect::fail(fmt::format("Invalid hexadecimal character at position {}", at));
    }
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

host_inspect::Result<void> verify_update_signature(std::string_view public_key_hex,
                                                   std::string_view message,
                                                   std::string_view signature_hex) {
  prepare_gcrypt();
  TRY_ASSIGN(const std::string key, decode_hex(public_key_hex));
  if (key.size() != 32) {
    return host_inspect::fail("Invalid Ed25519 public key length (must be 32 bytes)");
  }
  if (!usable_public_key(key)) {
    return host_inspect::fail("Invalid Ed25519 public key");
  }
  TRY_ASSIGN(const std::string signature, decode_hex(signature_hex));
  if (signature.size() != 64) {
    return host_inspect::fail("Invalid Ed25519 signature length (must be 64 bytes)");
  }
  // RFC 8032 (section 5.1.7) refuses an S of L or more; libgcrypt would
  // reduce it and accept a second form of every signature.
  const std::string_view r = std::string_view(signature).substr(0, 32);
  const std::string_view s = std::string_view(signature).substr(32);
  if (!below(s, k_group_order)) {
    return host_inspect::fail(
        "Ed25519 signature verification failed: S is not below the group order");
  }
  if (message.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return host_inspect::fail("Ed25519 signature verification failed: the message is too long");
  }
  Sexp key_sexp, signature_sexp, data_sexp;
  if (gcry_sexp_build(&key_sexp.value, nullptr,
                      "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", 32, key.data()) != 0 ||
      gcry_sexp_build(&signature_sexp.value, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, r.data(),
                      32, s.data()) != 0 ||
      gcry_sexp_build(&data_sexp.value, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return host_inspect::fail("Ed25519 signature verification could not be set up");
  }
  const gcry_error_t verdict =
      gcry_pk_verify(signature_sexp.value, data_sexp.value, key_sexp.value);
  if (verdict != 0) {
    return host_inspect::fail(
        fmt::format("Ed25519 signature verification failed: {}", gcry_strerror(verdict)));
  }
  return {};
}

}  // namespace self_update
