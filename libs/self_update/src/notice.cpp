// Update notices: their JSON form, version order and the download URL rule.
#include "host_inspect/text.hpp"
#include "self_update/update.hpp"
#include "version.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace self_update {

namespace {

constexpr std::array<std::string_view, 5> k_fields = {"version_available", "download_url", "sha256",
                                                      "mandatory", "signature_hex"};

bool is_field(std::string_view key) {
  for (const std::string_view field : k_fields) {
    if (field == key) {
      return true;
    }
  }
  return false;
}

// Thrown out of the JSON reader at the second occurrence of a field.
struct DuplicateField {
  std::string name;
};

host_inspect::Result<std::string> text_field(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) {
    return host_inspect::fail(fmt::format("missing field `{}`", name));
  }
  if (!it->is_string()) {
    return host_inspect::fail(fmt::format("invalid type for field `{}`: expected a string", name));
  }
  return it->get<std::string>();
}

}  // namespace

host_inspect::Result<UpdateMetadata> parse_update_metadata(std::string_view json) {
  nlohmann::json object;
  try {
    std::vector<std::string> seen;
    object = nlohmann::json::parse(
        json.begin(), json.end(),
        [&seen](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (is_field(key)) {
              for (const auto& earlier : seen) {
                if (earlier == key) {
                  throw DuplicateField{key};
                }
              }
              seen.push_back(key);
            }
          }
          return true;
        });
  } catch (const DuplicateField& duplicate) {
    return host_inspect::fail(fmt::format("duplicate field `{}`", duplicate.name));
  } catch (const nlohmann::json::exception& e) {
    return host_inspect::fail(e.what());
  }
  if (!object.is_object()) {
    return host_inspect::fail("an update notice must be a JSON object");
  }
  UpdateMetadata notice;
  TRY_ASSIGN(notice.version_available, text_field(object, "version_available"));
  TRY_ASSIGN(notice.download_url, text_field(object, "download_url"));
  TRY_ASSIGN(notice.sha256, text_field(object, "sha256"));
  if (const auto it = object.find("mandatory"); it != object.end()) {
    if (!it->is_boolean()) {
      return host_inspect::fail("invalid type for field `mandatory`: expected a boolean");
    }
    notice.mandatory = it->get<bool>();
  }
  if (const auto it = object.find("signature_hex"); it != object.end() && !it->is_null()) {
    if (!it->is_string()) {
      return host_inspect::fail("invalid type for field `signature_hex`: expected a string");
    }
    notice.signature_hex = it->get<std::string>();
  }
  return notice;
}

std::vector<std::uint64_t> version_numbers(std::string_view text) {
  text = host_inspect::trim_whitespace(text);
  while (!text.empty() && text.front() == 'v') {
    text.remove_prefix(1);
  }
  std::vector<std::uint64_t> numbers;
  for (const std::string_view piece : host_inspect::split_at(text, ".")) {
    if (const auto number = host_inspect::parse_unsigned<std::uint64_t>(piece)) {
      numbers.push_back(*number);
    }
  }
  return numbers;
}

VersionKey version_key(std::string_view version) {
  VersionKey key = version_numbers(version);
  while (!key.empty() && key.back() == 0) {
    key.pop_back();
  }
  return key;
}

bool is_newer_version(std::string_view available, std::string_view current) {
  const std::vector<std::uint64_t> a = version_numbers(available);
  const std::vector<std::uint64_t> c = version_numbers(current);
  for (std::size_t i = 0; i < std::max(a.size(), c.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < c.size() ? c[i] : 0;
    if (x != y) {
      return x > y;
    }
  }
  return false;
}

namespace {

// The authority of a URL ("user@host:port" of "https://user@host:port/x"):
// what follows "://" up to the path, query or fragment; nothing when the URL
// has no "://".
std::string_view authority_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return {};
  }
  const std::string_view rest = url.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

bool has_user_information(std::string_view url) {
  return authority_of(url).find('@') != std::string_view::npos;
}

bool is_allowed_download_url(std::string_view url) {
  if (has_user_information(url)) {
    return false;
  }
  if (url.starts_with("https://")) {
    return true;
  }
  if (!url.starts_with("http://")) {
    return false;
  }
  // Plain HTTP from this machine only: the whole authority must be a loopback
  // host and at most a port, so that "127.0.0.1.example.net" does not pass.
  const std::string_view authority = authority_of(url);
  std::string_view port;
  if (authority.starts_with("[::1]")) {
    port = authority.substr(5);
  } else {
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host != "127.0.0.1" && host != "localhost") {
      return false;
    }
    port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (port.empty()) {
    return true;
  }
  return port.size() > 1 && port.front() == ':' &&
         port.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

}  // namespace self_update
