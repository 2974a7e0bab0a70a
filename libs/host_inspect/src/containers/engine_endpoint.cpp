#include "containers/engine_endpoint.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace host_inspect {

namespace {

constexpr std::string_view k_unix_scheme = "unix://";
constexpr std::string_view k_pipe_scheme = "npipe://";

// The context the client's settings name, if any other than the default.
bool context_in_use(const EndpointEnvironment& environment) {
  if (environment.docker_context && !environment.docker_context->empty()) {
    return *environment.docker_context != "default";
  }
  std::string folder;
  if (environment.docker_config && !environment.docker_config->empty()) {
    folder = *environment.docker_config;
  } else if (environment.home && !environment.home->empty()) {
    folder = *environment.home + (environment.windows ? "\\.docker" : "/.docker");
  } else {
    return false;
  }
  if (!environment.read_file) {
    return false;
  }
  const auto text =
      environment.read_file(folder + (environment.windows ? "\\config.json" : "/config.json"));
  if (!text) {
    return false;
  }
  const auto settings = nlohmann::json::parse(*text, nullptr, false);
  if (!settings.is_object()) {
    return false;
  }
  const auto current = settings.find("currentContext");
  return current != settings.end() && current->is_string() &&
         !current->get<std::string>().empty() && current->get<std::string>() != "default";
}

// "npipe:////./pipe/docker_engine" names \\.\pipe\docker_engine.
std::string pipe_path(std::string_view rest) {
  std::string path(rest);
  for (char& c : path) {
    if (c == '/') {
      c = '\\';
    }
  }
  return path;
}

}  // namespace

std::vector<std::string> engine_endpoints(const EndpointEnvironment& environment) {
  if (environment.docker_host && !environment.docker_host->empty()) {
    const std::string_view host = *environment.docker_host;
    if (!environment.windows && host.starts_with(k_unix_scheme) &&
        host.size() > k_unix_scheme.size()) {
      return {std::string(host.substr(k_unix_scheme.size()))};
    }
    if (environment.windows && host.starts_with(k_pipe_scheme) &&
        host.size() > k_pipe_scheme.size()) {
      return {pipe_path(host.substr(k_pipe_scheme.size()))};
    }
    return {};  // tcp://, ssh:// and the rest: the client's business
  }
  if (context_in_use(environment)) {
    return {};
  }
  if (environment.windows) {
    return {R"(\\.\pipe\docker_engine)"};
  }
  std::vector<std::string> sockets{"/var/run/docker.sock"};
  if (environment.xdg_runtime_dir && environment.xdg_runtime_dir->starts_with('/')) {
    sockets.push_back(*environment.xdg_runtime_dir + "/docker.sock");
    sockets.push_back(*environment.xdg_runtime_dir + "/podman/podman.sock");
  }
  sockets.push_back("/run/podman/podman.sock");
  return sockets;
}

EndpointEnvironment current_endpoint_environment() {
  const auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  EndpointEnvironment environment;
  environment.docker_host = variable("DOCKER_HOST");
  environment.docker_context = variable("DOCKER_CONTEXT");
  environment.docker_config = variable("DOCKER_CONFIG");
#ifdef _WIN32
  environment.home = variable("USERPROFILE");
  environment.windows = true;
#else
  environment.home = variable("HOME");
#endif
  environment.xdg_runtime_dir = variable("XDG_RUNTIME_DIR");
  // With stdio: the stream library is not in the Windows program.
  environment.read_file = [](const std::string& path) -> std::optional<std::string> {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
      return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (std::size_t got = 0; (got = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) {
      text.append(buffer, got);
    }
    std::fclose(file);
    return text;
  };
  return environment;
}

}  // namespace host_inspect
