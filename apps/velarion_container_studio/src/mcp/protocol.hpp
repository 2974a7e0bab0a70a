// The MCP protocol versions this server speaks, what a connection offers once
// one is agreed, and the results that name the server: the handshake, the
// discovery of the versions whose requests carry their own version, and the
// server's name on their results.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace studio::mcp {

// The versions, oldest first. Up to 2025-11-25 a connection agrees on one in
// "initialize" (2024-11-05 until it does); from 2026-07-28 on there is no
// handshake: every request names its version in params._meta.
enum class ProtocolVersion { v2024_11_05, v2025_03_26, v2025_06_18, v2025_11_25, v2026_07_28 };

inline constexpr std::array k_versions{ProtocolVersion::v2024_11_05, ProtocolVersion::v2025_03_26,
                                       ProtocolVersion::v2025_06_18, ProtocolVersion::v2025_11_25,
                                       ProtocolVersion::v2026_07_28};

// The newest version that "initialize" agrees on.
inline constexpr ProtocolVersion k_newest_handshake = ProtocolVersion::v2025_11_25;

// Whether requests of `version` name it themselves, without a handshake.
constexpr bool per_request(ProtocolVersion version) {
  return version >= ProtocolVersion::v2026_07_28;
}

// The version's name as the protocol writes it ("2025-06-18").
std::string_view version_name(ProtocolVersion version);

// The version of that name, when the server speaks it.
std::optional<ProtocolVersion> find_version(std::string_view name);

// The version "initialize" answers a proposal with: the proposal itself when
// the handshake knows it, else the newest one it knows.
ProtocolVersion negotiate(std::string_view proposal);

// What a connection offers: its protocol version, and whether only the tools
// that change nothing are listed and run.
struct Offer {
  ProtocolVersion version = ProtocolVersion::v2024_11_05;
  bool read_only = false;
};

// The result of "initialize" under `version` (a handshake version) as compact
// JSON: the capabilities (tools), the version, the server's name and version
// (from 2025-11-25 also its title, description and icon). Written once for
// each version.
const std::string& initialize_result(ProtocolVersion version);

// The "_meta" member that names the server (name, version, title) on every
// result of a per-request version, without braces:
// "_meta":{"io.modelcontextprotocol/serverInfo":{…}}.
const std::string& result_meta_member();

// How long a client may keep the tool list and the discovery result, and
// who may share them: the list never changes while the server runs and
// holds nothing of the user's.
inline constexpr int k_cache_ttl_ms = 300'000;
inline constexpr std::string_view k_cache_scope = "public";

// The result of "server/discover" as compact JSON: the per-request versions,
// the capabilities, the server's name with its description and icon, and the
// caching hints.
const std::string& discover_result();

// The versions a request may name in params._meta, newest first, as a JSON array.
const std::string& per_request_versions_json();

}  // namespace studio::mcp
