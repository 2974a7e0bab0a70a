#include "mcp/mcp_tools.hpp"

#include "host_inspect/containers.hpp"
#include "host_inspect/port_owner.hpp"
#include "host_inspect/port_scanner.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace studio::mcp {

namespace {

using host_inspect::find_member;
using host_inspect::JsonObject;
using host_inspect::pretty_json;
using host_inspect::Result;

constexpr std::uint64_t k_default_tail = 50;

// One argument as the tool's input schema declares it.
struct Argument {
  std::string_view name;
  std::string_view type;
  std::string_view description;
  bool required = false;
};

// A tool: what "tools/list" says of it, the prefix of its failure message,
// and the adaptor that reads its arguments and runs its operation.
struct Tool {
  std::string_view name;
  std::string_view description;
  std::span<const Argument> arguments;
  std::string_view failure;
  Result<std::string> (*run)(const JsonObject& arguments);
};

// A member holding a JSON integer with no sign, fraction or exponent that
// fits in 64 bits; nothing for anything else.
std::optional<std::uint64_t> unsigned_member(const JsonObject& arguments, std::string_view key) {
  const JsonObject* value = find_member(arguments, key);
  if (value == nullptr || !value->is_number_unsigned()) {
    return std::nullopt;
  }
  return value->get<std::uint64_t>();
}

// The "port" argument; 0, which no listener holds, for anything that is not
// a port number, 70000 included (it is not taken as 70000 - 65536).
std::uint16_t port_argument(const JsonObject& arguments) {
  const auto port = unsigned_member(arguments, "port");
  return port && *port <= UINT16_MAX ? static_cast<std::uint16_t>(*port) : 0;
}

// The "tail" argument, whole; 50 for anything that is not a count.
std::uint64_t tail_argument(const JsonObject& arguments) {
  return unsigned_member(arguments, "tail").value_or(k_default_tail);
}

// A text argument unchanged; empty when it is missing or not a string.
std::string text_argument(const JsonObject& arguments, std::string_view key) {
  const JsonObject* value = find_member(arguments, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

Result<std::string> run_list_ports(const JsonObject&) {
  return host_inspect::scan_listening_ports().map(
      [](const auto& ports) { return pretty_json(ports); });
}

Result<std::string> run_find_port(const JsonObject& arguments) {
  return host_inspect::lookup_port_owner(port_argument(arguments))
      .map([](const std::optional<host_inspect::ListeningPort>& owner) {
        return owner ? pretty_json(*owner) : std::string("null");
      });
}

Result<std::string> run_kill_port(const JsonObject& arguments) {
  // Never this server, nor the assistant (or anything above it) that started it.
  host_inspect::KillGuard guard;
  guard.spared_pids = host_inspect::own_process_and_ancestors();
  guard.spared_reason = "it is this MCP server or a program that started it";
  return host_inspect::free_port(port_argument(arguments), guard).map([](const auto& result) {
    return pretty_json(result);
  });
}

Result<std::string> run_list_containers(const JsonObject&) {
  return pretty_json(host_inspect::list_running_containers());
}

Result<std::string> run_container_logs(const JsonObject& arguments) {
  return host_inspect::read_container_logs(text_argument(arguments, "id_or_name"),
                                           tail_argument(arguments));
}

Result<std::string> run_restart_container(const JsonObject& arguments) {
  return host_inspect::restart_named_container(text_argument(arguments, "id_or_name"));
}

Result<std::string> run_system_snapshot(const JsonObject&) {
  return pretty_json(host_inspect::collect_snapshot());
}

constexpr std::array<Argument, 1> k_find_port_arguments{
    Argument{"port", "integer", "Port number to investigate", true}};
constexpr std::array<Argument, 1> k_kill_port_arguments{
    Argument{"port", "integer", "Port number to free", true}};
constexpr std::array<Argument, 2> k_container_logs_arguments{
    Argument{"id_or_name", "string", "Container ID or container name", true},
    Argument{"tail", "integer", "Number of log lines to retrieve (default: 50)", false}};
constexpr std::array<Argument, 1> k_restart_container_arguments{
    Argument{"id_or_name", "string", "Container ID or container name to restart", true}};

constexpr std::array<Tool, 7> k_tools{{
    {"list_ports",
     "Lists all active listening TCP/UDP network ports, bound addresses, PIDs, and process names",
     {},
     "Port scan error",
     run_list_ports},
    {"find_port",
     "Finds the exact process and PID locking a specific network port (e.g. 3000, 8080, 5432)",
     k_find_port_arguments, "Port lookup error", run_find_port},
    {"kill_port",
     "Instantly terminates the zombie or blocking process holding a specific port so it can be "
     "rebound",
     k_kill_port_arguments, "Kill port error", run_kill_port},
    {"list_containers",
     "Lists all active Docker and Podman containers with IDs, images, status, and port bindings",
     {},
     "Container list error",
     run_list_containers},
    {"container_logs",
     "Retrieves recent stdout and stderr logs from a container for automated AI debugging",
     k_container_logs_arguments, "Container logs error", run_container_logs},
    {"restart_container", "Gracefully restarts a specified container",
     k_restart_container_arguments, "Container restart error", run_restart_container},
    {"system_snapshot",
     "Generates a full telemetry snapshot of active ports, processes, and container daemons",
     {},
     "Snapshot error",
     run_system_snapshot},
}};

JsonObject input_schema(std::span<const Argument> arguments) {
  JsonObject schema = JsonObject::object();
  JsonObject properties = JsonObject::object();
  JsonObject required = JsonObject::array();
  for (const Argument& argument : arguments) {
    properties[std::string(argument.name)] = {{"description", argument.description},
                                              {"type", argument.type}};
    if (argument.required) {
      required.push_back(argument.name);
    }
  }
  schema["properties"] = std::move(properties);
  if (!required.empty()) {
    schema["required"] = std::move(required);
  }
  schema["type"] = "object";
  return schema;
}

}  // namespace

JsonObject list_tools() {
  JsonObject tools = JsonObject::array();
  for (const Tool& tool : k_tools) {
    tools.push_back({{"description", tool.description},
                     {"inputSchema", input_schema(tool.arguments)},
                     {"name", tool.name}});
  }
  return tools;
}

tl::expected<JsonObject, RpcError> call_tool(const JsonObject& params) {
  const JsonObject* name_member = find_member(params, "name");
  const std::string name = name_member != nullptr && name_member->is_string()
                               ? name_member->get<std::string>()
                               : std::string();
  const JsonObject* arguments_member = find_member(params, "arguments");
  static const JsonObject k_no_arguments;
  const JsonObject& arguments = arguments_member != nullptr ? *arguments_member : k_no_arguments;

  for (const Tool& tool : k_tools) {
    if (tool.name != name) {
      continue;
    }
    auto text = tool.run(arguments);
    if (!text) {
      return tl::unexpected(
          RpcError{k_internal_error, fmt::format("{}: {}", tool.failure, text.error().message)});
    }
    JsonObject item = JsonObject::object();
    item["text"] = std::move(*text);
    item["type"] = "text";
    JsonObject result = JsonObject::object();
    result["content"] = JsonObject::array({std::move(item)});
    return result;
  }
  return tl::unexpected(RpcError{k_method_not_found, fmt::format("Tool not found: {}", name)});
}

}  // namespace studio::mcp
