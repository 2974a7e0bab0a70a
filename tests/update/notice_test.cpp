// Update notices: their JSON form, the version order and the download URL rule.
#include "download.hpp"
#include "self_update/update.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using self_update::is_allowed_download_url;
using self_update::is_newer_version;
using self_update::parse_update_metadata;

constexpr const char* k_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(ParseUpdateMetadata, ReadsEveryFieldAndIgnoresOtherKeys) {
  const auto notice = parse_update_metadata(
      R"({"channel":"stable","version_available":"1.2.0","download_url":"https://h/v","sha256":")" +
      std::string(k_digest) +
      R"(","mandatory":true,"signature_hex":"abcd","extra":{"sha256":1,"sha256":2},"channel":"x"})");
  ASSERT_TRUE(notice) << notice.error().message;
  EXPECT_EQ(notice->version_available, "1.2.0");
  EXPECT_EQ(notice->download_url, "https://h/v");
  EXPECT_EQ(notice->sha256, k_digest);
  EXPECT_TRUE(notice->mandatory);
  EXPECT_EQ(notice->signature_hex, "abcd");
}

TEST(ParseUpdateMetadata, OptionalFieldsDefaultToNotMandatoryAndUnsigned) {
  for (const char* rest : {"", R"(,"signature_hex":null)", R"(,"mandatory":false)"}) {
    const auto notice = parse_update_metadata(
        std::string(R"({"version_available":"1.0.1","download_url":"u","sha256":"d")") + rest +
        "}");
    ASSERT_TRUE(notice) << rest << ": " << notice.error().message;
    EXPECT_FALSE(notice->mandatory) << rest;
    EXPECT_EQ(notice->signature_hex, std::nullopt) << rest;
  }
}

TEST(ParseUpdateMetadata, RefusesWithTheMessageOfTheFirstFault) {
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"download_url":"u","sha256":"d"})", "missing field `version_available`"},
      {R"({"version_available":"1","sha256":"d"})", "missing field `download_url`"},
      {R"({"version_available":"1","download_url":"u"})", "missing field `sha256`"},
      {R"({})", "missing field `version_available`"},
      {R"({"version_available":"1","download_url":"u","sha256":"d","sha256":"e"})",
       "duplicate field `sha256`"},
      {R"({"mandatory":true,"mandatory":true})", "duplicate field `mandatory`"},
      {R"({"signature_hex":null,"signature_hex":"ab","version_available":"1"})",
       "duplicate field `signature_hex`"},
      {R"({"version_available":1,"download_url":"u","sha256":"d"})",
       "invalid type for field `version_available`: expected a string"},
      {R"({"version_available":"1","download_url":"u","sha256":"d","mandatory":"yes"})",
       "invalid type for field `mandatory`: expected a boolean"},
      {R"({"version_available":"1","download_url":"u","sha256":"d","mandatory":null})",
       "invalid type for field `mandatory`: expected a boolean"},
      {R"({"version_available":"1","download_url":"u","sha256":"d","signature_hex":7})",
       "invalid type for field `signature_hex`: expected a string"},
      {R"(["version_available"])", "an update notice must be a JSON object"},
      {R"("notice")", "an update notice must be a JSON object"},
  };
  for (const auto& c : cases) {
    const auto notice = parse_update_metadata(c.json);
    ASSERT_FALSE(notice) << c.json;
    EXPECT_EQ(notice.error().message, c.message) << c.json;
  }
}

TEST(ParseUpdateMetadata, PassesOnTheJsonReadersOwnMessage) {
  for (const char* json :
       {"", "{", R"({"version_available":"1",})", "{} {}", "{\"version_available\":\"\xFF\"}"}) {
    const auto notice = parse_update_metadata(json);
    ASSERT_FALSE(notice) << json;
    EXPECT_EQ(notice.error().message.rfind("[json.exception.parse_error.", 0), 0U)
        << notice.error().message;
  }
}

TEST(IsNewerVersion, ComparesDottedNumbersLeavingOutWhatIsNoNumber) {
  const struct {
    const char* available;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.0.1", "1.0.0", true},
      {"1.0.0", "1.0.0", false},
      {"0.9.9", "1.0.0", false},
      {"1.0", "1.0.0", false},
      {"1.0.0.1", "1.0.0", true},
      {"1.10.0", "1.9.0", true},
      {"v1.0.1", "1.0.0", true},
      {"vv1.0.1", "1.0.0", true},
      {"V1.0.1", "1.0.0", false},  // "V1" is no number: 0, 1 against 1, 0, 0
      {" \t1.0.1\n", "1.0.0", true},
      {"\xE3\x80\x80"
       "2.0.0\xC2\xA0",
       "1.0.0", true},
      {"2.0.0-beta", "2.0.0", false},
      {"1.x.5", "1.4.0", true},  // 1, 5
      {"1..1", "1.0.0", true},   // 1, 1 against 1, 0, 0
      {"+1.+0.+1", "1.0.0", true},
      {"01.00.02", "1.0.1", true},
      {"18446744073709551615", "1", true},
      {"18446744073709551616.5", "4", true},  // the too large first piece is dropped: 5
      {"", "0.0.0", false},
      {"garbage", "1.0.0", false},
      {"1.0.0", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_version(c.available, c.current), c.newer)
        << "'" << c.available << "' against '" << c.current << "'";
  }
}

TEST(IsAllowedDownloadUrl, HttpsAnywhereAndPlainHttpFromThisMachineOnly) {
  const std::vector<std::string> allowed = {
      "https://releases.example.net/vc/1.0.1/velarion-container",
      "https://127.0.0.1.example.net/",
      "http://127.0.0.1/release",
      "http://127.0.0.1:8080/release",
      "http://localhost",
      "http://localhost:65000/r?x=1",
      "http://localhost?x",
      "http://localhost#f",
      "http://[::1]:8080/release",
      "http://[::1]/",
      // An "@" after the host is no user information.
      "https://example.net/releases/@latest",
      "https://example.net/r?by=me@example.net",
      "http://127.0.0.1:8080/r#a@b",
  };
  const std::vector<std::string> refused = {
      "http://127.0.0.1.example.net/",
      "http://localhost@example.net/",
      "http://localhost:80@example.net/",
      "http://user@127.0.0.1/",
      "http://localhost.example.net/",
      "http://localhost:/",
      "http://localhost:8o/",
      "http://127.0.0.1\\@example.net/",
      // User information, which would be sent as Authorization and printed.
      "https://user:secret@example.net/release",
      "https://user@example.net/release",
      "https://:secret@example.net/",
      "https://example.net@evil.example/",
      "http://[::1].example.net/",
      "http://[::2]/",
      "http://127.0.0.2/",
      "http://example.net/",
      "http:///localhost/",
      "http://",
      "HTTPS://example.net/",
      "Https://example.net/",
      "HTTP://127.0.0.1/",
      "ftp://127.0.0.1/",
      "file:///tmp/release",
      "https:/example.net/",
      " https://example.net/",
      "",
  };
  for (const auto& url : allowed) {
    EXPECT_TRUE(is_allowed_download_url(url)) << url;
  }
  for (const auto& url : refused) {
    EXPECT_FALSE(is_allowed_download_url(url)) << url;
    EXPECT_EQ(self_update::has_user_information(url), url.find('@') != std::string::npos) << url;
  }
}

TEST(StatusText, StandardReasonPhraseElseTheServersOwn) {
  EXPECT_EQ(self_update::status_text(404, "Nothing Here"), "404 Not Found");
  EXPECT_EQ(self_update::status_text(503, ""), "503 Service Unavailable");
  EXPECT_EQ(self_update::status_text(302, "Found"), "302 Found");
  EXPECT_EQ(self_update::status_text(599, "Network Connect Timeout"),
            "599 Network Connect Timeout");
  EXPECT_EQ(self_update::status_text(599, ""), "599");
}

}  // namespace
