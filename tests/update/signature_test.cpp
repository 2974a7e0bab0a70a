// Ed25519 signatures (RFC 8032 section 7.1 vectors), SHA-256 and hexadecimal text.
#include "crypto.hpp"
#include "self_update/update.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using self_update::verify_update_signature;

struct Vector {
  const char* key;
  std::string message;
  const char* signature;
};

std::string bytes_of(const char* hex) { return self_update::decode_hex(hex).value(); }

// RFC 8032, section 7.1, tests 1 to 3.
const Vector k_test_1 = {
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b"};
const Vector k_test_2 = {
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", bytes_of("72"),
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
    "8c387b2eaeb4302aeeb00d291612bb0c00"};
const Vector k_test_3 = {
    "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", bytes_of("af82"),
    "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6"
    "594a7c15e9716ed28dc027beceea1ec40a"};

// The tests' release key (tests/fixtures/update/test-release-key.pem) and its
// signatures over the SHA-256 digest of "abc", as lower-case and as upper-case text.
constexpr const char* k_release_key =
    "3090589e4ea1c2601d4eca281e382d40ca6d6629b8c41539456e09583c628406";
constexpr const char* k_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* k_upper_digest =
    "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
constexpr const char* k_signature_over_digest =
    "6a54a6811b329bd88e0469bcc25a0c2c9e68e41ce3c352d423f8a821959fdce7d5ed5367893c49227efb101dfd0513"
    "d1af9dbc2a9cba547fd2581dc252ca8c0b";
constexpr const char* k_signature_over_upper_digest =
    "1c5efa6f024b19ab1a650f8ee99fae354f7b48f5c8c6c84396c10be7fcdbfc8949a124f9589cbd754d8462cf67a10e"
    "1716e5a172371ab3be163642416c45470b";

std::string upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// `text` with `piece` written over it from position `at`.
std::string overwrite(std::string text, std::size_t at, std::string_view piece) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    text[at + i] = piece[i];
  }
  return text;
}

std::string flip_bit(std::string hex, std::size_t digit) {
  const char c = hex[digit];
  const int value = (c <= '9' ? c - '0' : c - 'a' + 10) ^ 1;
  hex[digit] = "0123456789abcdef"[value];
  return hex;
}

TEST(VerifyUpdateSignature, RfcVectorsVerifyInEitherCaseOfHex) {
  for (const Vector& v : {k_test_1, k_test_2, k_test_3}) {
    EXPECT_TRUE(verify_update_signature(v.key, v.message, v.signature)) << v.key;
    EXPECT_TRUE(verify_update_signature(upper(v.key), v.message, upper(v.signature))) << v.key;
  }
  EXPECT_TRUE(verify_update_signature(k_release_key, k_digest, k_signature_over_digest));
  EXPECT_TRUE(
      verify_update_signature(k_release_key, k_upper_digest, k_signature_over_upper_digest));
}

TEST(VerifyUpdateSignature, RefusesWhatTheKeyDidNotSign) {
  // S + L: the same signature with S not reduced, which libgcrypt alone accepts.
  const std::string unreduced = std::string(k_test_1.signature).substr(0, 64) +
                                "4c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24655141438e7a101b";
  const struct {
    const char* what;
    std::string key;
    std::string message;
    std::string signature;
  } cases[] = {
      {"wrong key", k_test_2.key, k_test_1.message, k_test_1.signature},
      {"other message", k_test_2.key, bytes_of("73"), k_test_2.signature},
      {"flipped bit in R", k_test_3.key, k_test_3.message, flip_bit(k_test_3.signature, 5)},
      {"flipped bit in S", k_test_3.key, k_test_3.message, flip_bit(k_test_3.signature, 100)},
      {"flipped bit in the key", flip_bit(k_test_1.key, 10), k_test_1.message, k_test_1.signature},
      {"non-canonical S", k_test_1.key, k_test_1.message, unreduced},
      {"upper-case digest, lower-case signed", k_release_key, k_upper_digest,
       k_signature_over_digest},
      {"lower-case digest, upper-case signed", k_release_key, k_digest,
       k_signature_over_upper_digest},
      {"digest with a trailing space", k_release_key, std::string(k_digest) + " ",
       k_signature_over_digest},
  };
  for (const auto& c : cases) {
    const auto verdict = verify_update_signature(c.key, c.message, c.signature);
    ASSERT_FALSE(verdict) << c.what;
    EXPECT_EQ(verdict.error().message.rfind("Ed25519 signature verification failed", 0), 0U)
        << c.what << ": " << verdict.error().message;
  }
}

TEST(VerifyUpdateSignature, NamesWhatIsWrongWithKeyOrSignature) {
  const std::string sig = k_test_1.signature;
  const std::string zeros(64, '0');
  const struct {
    std::string key;
    std::string signature;
    const char* message;
  } cases[] = {
      {std::string(k_test_1.key).substr(2), sig,
       "Invalid Ed25519 public key length (must be 32 bytes)"},
      {std::string(k_test_1.key) + "00", sig,
       "Invalid Ed25519 public key length (must be 32 bytes)"},
      {"", sig, "Invalid Ed25519 public key length (must be 32 bytes)"},
      {"d75a98", sig.substr(2), "Invalid Ed25519 public key length (must be 32 bytes)"},
      {k_test_1.key, sig.substr(2), "Invalid Ed25519 signature length (must be 64 bytes)"},
      {k_test_1.key, sig + "00", "Invalid Ed25519 signature length (must be 64 bytes)"},
      {k_test_1.key, "", "Invalid Ed25519 signature length (must be 64 bytes)"},
      {std::string(k_test_1.key).substr(1), sig, "Odd number of hexadecimal digits"},
      {k_test_1.key, sig.substr(1), "Odd number of hexadecimal digits"},
      {overwrite(k_test_1.key, 0, "g"), sig, "Invalid hexadecimal character at position 0"},
      {k_test_1.key, overwrite(sig, 9, " "), "Invalid hexadecimal character at position 9"},
      // Not a point of the curve (y = 2^250: no x).
      {"0000000000000000000000000000000000000000000000000000000000000004", sig,
       "Invalid Ed25519 public key"},
      // y of p or more: not canonical.
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", sig,
       "Invalid Ed25519 public key"},
      // y below 2^192, on which libgcrypt would abort: y = 0, y = 1, y = 1 with the sign of x.
      {zeros, sig, "Invalid Ed25519 public key"},
      {overwrite(zeros, 0, "01"), sig, "Invalid Ed25519 public key"},
      {"0100000000000000000000000000000000000000000000000000000000000080", sig,
       "Invalid Ed25519 public key"},
      // y = p - 1, x = 0: a point of the curve, and one more that libgcrypt would abort on.
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", sig,
       "Invalid Ed25519 public key"},
  };
  for (const auto& c : cases) {
    const auto verdict = verify_update_signature(c.key, "", c.signature);
    ASSERT_FALSE(verdict) << c.key << " " << c.signature;
    EXPECT_EQ(verdict.error().message, c.message) << c.key << " " << c.signature;
  }
}

TEST(VerifyUpdateSignature, TheBuiltInKeyIsAnEd25519PublicKey) {
  const auto verdict = verify_update_signature(self_update::k_update_public_key_hex, k_digest,
                                               std::string(128, '0'));
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().message, "Ed25519 signature verification failed: Bad signature");
}

TEST(Sha256Hex, LowerCaseDigestOfTheBytes) {
  EXPECT_EQ(self_update::sha256_hex("abc"), k_digest);
  EXPECT_EQ(self_update::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(self_update::sha256_hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(DecodeHex, EitherCaseToBytes) {
  EXPECT_EQ(self_update::decode_hex("00ff7Fa0").value(), std::string("\x00\xff\x7f\xa0", 4));
  EXPECT_EQ(self_update::decode_hex("").value(), "");
}

}  // namespace
