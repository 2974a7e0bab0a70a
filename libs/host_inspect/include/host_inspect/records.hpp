// The records every probe hands to the front ends. Fields are declared in the
// order their JSON forms write them; every field is always present.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host_inspect {

// One listening TCP socket and the process that owns it.
struct ListeningPort {
  std::string protocol;    // always "TCP"
  std::string local_addr;  // "0.0.0.0:135", "[::1]:3000", "[fe80::1%12]:80"
  std::uint16_t port = 0;
  std::string state;         // always "LISTENING"
  std::uint32_t pid = 0;     // 0 when the owner cannot be told
  std::string process_name;  // image name, "Unknown" when the owner cannot be told

  friend bool operator==(const ListeningPort&, const ListeningPort&) = default;
};

// One running container, its columns exactly as the container client printed them.
struct ContainerSummary {
  std::string id;
  std::string image;
  std::string name;
  std::string status;
  std::string ports;

  friend bool operator==(const ContainerSummary&, const ContainerSummary&) = default;
};

// All ports and containers at one moment.
struct TelemetrySnapshot {
  std::uint64_t active_ports_count = 0;
  std::vector<ListeningPort> listening_ports;
  std::uint64_t containers_count = 0;
  std::vector<ContainerSummary> containers;
  bool docker_available = false;

  friend bool operator==(const TelemetrySnapshot&, const TelemetrySnapshot&) = default;
};

// The outcome of terminating the process that holds a port.
struct KillResult {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string process_name;
  bool success = false;
  std::string message;

  friend bool operator==(const KillResult&, const KillResult&) = default;
};

}  // namespace host_inspect
