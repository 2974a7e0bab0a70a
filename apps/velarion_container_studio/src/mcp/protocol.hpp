// The MCP protocol versions this server speaks, what a connection offers once
// one is agreed, and the result of the handshake.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace studio::mcp {

// The versions, oldest first. 2024-11-05 is the one a connection has until
// "initialize" agrees on another.
enum class ProtocolVersion { v2024_11_05, v2025_03_26, v2025_06_18 };

inline constexpr std::array k_versions{ProtocolVersion::v2024_11_05, ProtocolVersion::v2025_03_26,
                                       ProtocolVersion::v2025_06_18};

// The version's name as "initialize" gives it ("2025-06-18").
std::string_view version_name(ProtocolVersion version);

// The version of that name, when the server speaks it.
std::optional<ProtocolVersion> find_version(std::string_view name);

// What a connection offers: its protocol version, and whether only the tools
// that change nothing are listed and run.
struct Offer {
  ProtocolVersion version = ProtocolVersion::v2024_11_05;
  bool read_only = false;
};

// The result of "initialize" under `version` as compact JSON: the
// capabilities (tools), the version, the server's name and version. Written
// once for each version.
const std::string& initialize_result(ProtocolVersion version);

}  // namespace studio::mcp
