#include "mcp/protocol.hpp"

#include "host_inspect/json.hpp"

namespace studio::mcp {

namespace {

using host_inspect::JsonObject;

constexpr std::string_view k_server_name = "velarion-container-studio";
constexpr std::string_view k_server_version = VELARION_VERSION;

JsonObject handshake(ProtocolVersion version) {
  JsonObject capabilities = JsonObject::object();
  capabilities["tools"] = JsonObject::object();
  JsonObject server_info = JsonObject::object();
  server_info["name"] = k_server_name;
  server_info["version"] = k_server_version;
  JsonObject result = JsonObject::object();
  result["capabilities"] = std::move(capabilities);
  result["protocolVersion"] = version_name(version);
  result["serverInfo"] = std::move(server_info);
  return result;
}

}  // namespace

std::string_view version_name(ProtocolVersion version) {
  switch (version) {
    case ProtocolVersion::v2025_03_26:
      return "2025-03-26";
    case ProtocolVersion::v2025_06_18:
      return "2025-06-18";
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

}  // namespace studio::mcp
