#include "mcp/protocol.hpp"

#include "host_inspect/json.hpp"

#include <cstdint>

namespace studio::mcp {

namespace {

using host_inspect::JsonObject;

constexpr std::string_view k_server_name = "velarion-container-studio";
constexpr std::string_view k_server_version = VELARION_VERSION;
constexpr std::string_view k_server_title = "Velarion Container & Process Studio";
constexpr std::string_view k_server_description =
    "Shows which processes listen on this machine's TCP ports and which Docker containers run, "
    "with their logs; unless it was started read-only, it also ends the processes holding a port "
    "and restarts containers.";

// The program's badge, as the Web HUD's tab shows it.
constexpr std::string_view k_icon_svg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\">"
    "<rect width=\"16\" height=\"16\" rx=\"3\" fill=\"#06b6d4\"/>"
    "<path d=\"M4 4h8v3H9v5H7V7H4z\" fill=\"#030712\"/></svg>";

std::string base64(std::string_view bytes) {
  static constexpr char k_digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = group << 8 | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0U);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? k_digits[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

// How much a server's name says of it: its name and version alone (the
// older versions), with its title (on every result of the per-request
// versions), or with its description and icon as well (the handshake and
// the discovery from 2025-11-25 on).
enum class Detail { name, title, full };

JsonObject server_info(Detail detail) {
  JsonObject info = JsonObject::object();
  info["name"] = k_server_name;
  info["version"] = k_server_version;
  if (detail != Detail::name) {
    info["title"] = k_server_title;
  }
  if (detail == Detail::full) {
    info["description"] = k_server_description;
    info["icons"] =
        JsonObject::array({{{"mimeType", "image/svg+xml"},
                            {"sizes", JsonObject::array({"any"})},
                            {"src", "data:image/svg+xml;base64," + base64(k_icon_svg)}}});
  }
  return info;
}

JsonObject capabilities() {
  JsonObject capabilities = JsonObject::object();
  capabilities["tools"] = JsonObject::object();
  return capabilities;
}

JsonObject handshake(ProtocolVersion version) {
  JsonObject result = JsonObject::object();
  result["capabilities"] = capabilities();
  result["protocolVersion"] = version_name(version);
  result["serverInfo"] =
      server_info(version >= ProtocolVersion::v2025_11_25 ? Detail::full : Detail::name);
  return result;
}

JsonObject per_request_versions() {
  JsonObject names = JsonObject::array();
  for (auto each = k_versions.rbegin(); each != k_versions.rend(); ++each) {
    if (per_request(*each)) {
      names.push_back(version_name(*each));
    }
  }
  return names;
}

JsonObject result_meta(Detail detail) {
  return {{"io.modelcontextprotocol/serverInfo", server_info(detail)}};
}

}  // namespace

std::string_view version_name(ProtocolVersion version) {
  switch (version) {
    case ProtocolVersion::v2025_03_26:
      return "2025-03-26";
    case ProtocolVersion::v2025_06_18:
      return "2025-06-18";
    case ProtocolVersion::v2025_11_25:
      return "2025-11-25";
    case ProtocolVersion::v2026_07_28:
      return "2026-07-28";
    case ProtocolVersion::v2024_11_05:
      break;
  }
  return "2024-11-05";
}

std::optional<ProtocolVersion> find_version(std::string_view name) {
  for (const auto version : k_versions) {
    if (version_name(version) == name) {
      return version;
    }
  }
  return std::nullopt;
}

ProtocolVersion negotiate(std::string_view proposal) {
  const auto known = find_version(proposal);
  return known && !per_request(*known) ? *known : k_newest_handshake;
}

const std::string& initialize_result(ProtocolVersion version) {
  static const auto texts = [] {
    std::array<std::string, k_versions.size()> all;
    for (const auto each : k_versions) {
      all[static_cast<std::size_t>(each)] = host_inspect::write_compact(handshake(each));
    }
    return all;
  }();
  return texts[static_cast<std::size_t>(version)];
}

const std::string& result_meta_member() {
  static const std::string text =
      R"("_meta":)" + host_inspect::write_compact(result_meta(Detail::title));
  return text;
}

const std::string& discover_result() {
  static const std::string text = [] {
    JsonObject result = JsonObject::object();
    result["_meta"] = result_meta(Detail::full);
    result["cacheScope"] = k_cache_scope;
    result["capabilities"] = capabilities();
    result["resultType"] = "complete";
    result["supportedVersions"] = per_request_versions();
    result["ttlMs"] = k_cache_ttl_ms;
    return host_inspect::write_compact(result);
  }();
  return text;
}

const std::string& per_request_versions_json() {
  static const std::string text = host_inspect::write_compact(per_request_versions());
  return text;
}

}  // namespace studio::mcp
