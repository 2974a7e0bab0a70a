// Where the container engine's API is served, found as the `docker` client
// finds it: DOCKER_HOST when it names a Unix socket or a named pipe; nothing
// (the client decides) when DOCKER_HOST names anything else or a context
// other than the default is in use; otherwise the well-known sockets.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host_inspect {

// What the choice reads, so that it can be tried on any machine.
struct EndpointEnvironment {
  std::optional<std::string> docker_host{};     // DOCKER_HOST
  std::optional<std::string> docker_context{};  // DOCKER_CONTEXT
  std::optional<std::string> docker_config{};   // DOCKER_CONFIG, the client's settings folder
  std::optional<std::string> home{};            // HOME (USERPROFILE on Windows)
  std::optional<std::string> xdg_runtime_dir{};
  bool windows = false;
  // The text of a file, none when it cannot be read.
  std::function<std::optional<std::string>(const std::string&)> read_file{};
};

// The sockets or pipes to try, in order (the first that accepts a connection
// serves); empty when the client must be asked instead.
std::vector<std::string> engine_endpoints(const EndpointEnvironment& environment);

// The environment of this process.
EndpointEnvironment current_endpoint_environment();

}  // namespace host_inspect
