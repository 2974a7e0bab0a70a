#include "mcp/tools.hpp"

#include "host_inspect/containers.hpp"
#include "host_inspect/port_kill.hpp"
#include "host_inspect/port_report.hpp"
#include "host_inspect/port_scanner.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <span>

namespace studio::mcp {

namespace {

using host_inspect::find_member;
using host_inspect::JsonObject;
using host_inspect::RecordJson;
using host_inspect::Result;

enum class Kind { port, tail, text, since, max_bytes };

// One argument as the tool's input schema declares it; one that is
// `newer_only` is neither declared nor read under 2024-11-05, whose
// catalogue stays as it was.
struct Argument {
  std::string_view name;
  Kind kind;
  std::string_view description;
  bool required = false;
  bool newer_only = false;
};

// What a tool does to the machine, as MCP's annotations describe it.
struct Effects {
  bool read_only = true;
  bool destructive = false;
  bool idempotent = true;
};

}  // namespace

// A tool: what "tools/list" says of it under each version, the prefix of its
// failure message, the output schema of the records it returns, and what
// runs it.
struct Tool {
  std::string_view name;
  std::string_view title;
  std::string_view description;  // the original text, kept under 2024-11-05
  std::string_view true_description;
  std::span<const Argument> arguments;
  Effects effects;
  std::string_view failure;
  JsonObject (*output_schema)();  // nullptr for tools that return text
  Result<ToolOutput> (*run)(const ToolArguments& arguments);
};

namespace {

// ---- Output schemas --------------------------------------------------------

JsonObject string_type() { return {{"type", "string"}}; }
JsonObject whole_number(std::uint64_t maximum) {
  return {{"maximum", maximum}, {"minimum", 0}, {"type", "integer"}};
}
JsonObject object_schema(JsonObject properties) {
  JsonObject required = JsonObject::array();
  for (const auto& [key, value] : properties.items()) {
    required.push_back(key);
  }
  return {
      {"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}};
}
JsonObject array_of(JsonObject items) { return {{"items", std::move(items)}, {"type", "array"}}; }

JsonObject listening_port_schema() {
  return object_schema({{"local_addr", string_type()},
                        {"pid", whole_number(UINT32_MAX)},
                        {"port", whole_number(UINT16_MAX)},
                        {"process_name", string_type()},
                        {"protocol", string_type()},
                        {"state", string_type()}});
}
JsonObject container_schema() {
  return object_schema({{"id", string_type()},
                        {"image", string_type()},
                        {"name", string_type()},
                        {"ports", string_type()},
                        {"status", string_type()}});
}

JsonObject ports_output() { return object_schema({{"ports", array_of(listening_port_schema())}}); }
JsonObject owner_output() {
  JsonObject owner = {
      {"anyOf", JsonObject::array({listening_port_schema(), {{"type", "null"}}})},
      {"description", "The listening socket's owner; null when no process listens on the port"}};
  return object_schema({{"owner", std::move(owner)}});
}
JsonObject kill_output() {
  return object_schema({{"message", string_type()},
                        {"pid", whole_number(UINT32_MAX)},
                        {"port", whole_number(UINT16_MAX)},
                        {"process_name", string_type()},
                        {"success", {{"type", "boolean"}}}});
}
JsonObject containers_output() {
  return object_schema({{"containers", array_of(container_schema())}});
}
JsonObject snapshot_output() {
  return object_schema({{"active_ports_count", whole_number(UINT64_MAX)},
                        {"containers", array_of(container_schema())},
                        {"containers_count", whole_number(UINT64_MAX)},
                        {"docker_available", {{"type", "boolean"}}},
                        {"listening_ports", array_of(listening_port_schema())}});
}

// ---- Runners ---------------------------------------------------------------

// The records under `key` of the structured content, or the structured
// content itself.
template <typename Records>
ToolOutput records(const Records& value, std::string_view key) {
  return ToolOutput{{}, RecordJson{{key, host_inspect::to_json(value)}}, key};
}
template <typename Record>
ToolOutput record(const Record& value) {
  return ToolOutput{{}, host_inspect::to_json(value), {}};
}
ToolOutput text_only(std::string text) { return ToolOutput{std::move(text), std::nullopt, {}}; }

Result<ToolOutput> run_list_ports(const ToolArguments&) {
  return host_inspect::scan_listening_ports().map(
      [](const auto& ports) { return records(ports, "ports"); });
}
Result<ToolOutput> run_find_port(const ToolArguments& arguments) {
  return host_inspect::lookup_port_owner(arguments.port)
      .map([](const std::optional<host_inspect::ListeningPort>& owner) {
        if (!owner) {
          return ToolOutput{{}, RecordJson{{"owner", nullptr}}, "owner"};
        }
        return records(*owner, "owner");
      });
}
Result<ToolOutput> run_kill_port(const ToolArguments& arguments) {
  // Never this server, nor the assistant (or anything above it) that started it.
  host_inspect::KillGuard guard;
  guard.spared_pids = host_inspect::own_process_and_ancestors();
  guard.spared_reason = "it is this MCP server or a program that started it";
  return host_inspect::free_port(arguments.port, guard).map([](const auto& killed) {
    return record(killed);
  });
}
Result<ToolOutput> run_list_containers(const ToolArguments&) {
  return host_inspect::list_running_containers_answered().map(
      [](const auto& containers) { return records(containers, "containers"); });
}
Result<ToolOutput> run_container_logs(const ToolArguments& arguments) {
  return host_inspect::read_container_logs(
             arguments.id_or_name, host_inspect::LogRequest{arguments.tail, arguments.since})
      .map([&](std::string text) {
        return text_only(cut_log(std::move(text), arguments.max_bytes));
      });
}
Result<ToolOutput> run_restart_container(const ToolArguments& arguments) {
  return host_inspect::restart_named_container(arguments.id_or_name).map(text_only);
}
Result<ToolOutput> run_system_snapshot(const ToolArguments&) {
  return record(host_inspect::collect_snapshot());
}

// ---- The catalogue ---------------------------------------------------------

constexpr std::array<Argument, 1> k_find_port_arguments{
    Argument{"port", Kind::port, "Port number to investigate", true}};
constexpr std::array<Argument, 1> k_kill_port_arguments{
    Argument{"port", Kind::port, "Port number to free", true}};
constexpr std::array<Argument, 4> k_container_logs_arguments{
    Argument{"id_or_name", Kind::text, "Container ID or container name", true},
    Argument{"tail", Kind::tail, "Number of log lines to retrieve (default: 50)", false},
    Argument{"since", Kind::since,
             "Only lines written at or after this time: seconds since 1970, a time such as "
             "2027-01-01T10:00:00Z, or a duration back from now such as 10m or 1h30m",
             false, true},
    Argument{"max_bytes", Kind::max_bytes,
             "At most this many bytes of the log's end (default and most: 1048576)", false, true}};
constexpr std::array<Argument, 1> k_restart_container_arguments{
    Argument{"id_or_name", Kind::text, "Container ID or container name to restart", true}};

constexpr Effects k_reads{true, false, true};
constexpr Effects k_ends_processes{false, true, false};

const std::array<Tool, 7> k_tools{{
    {"list_ports",
     "List listening ports",
     "Lists all active listening TCP/UDP network ports, bound addresses, PIDs, and process names",
     "Lists the listening TCP ports of this machine (IPv4 and IPv6) with their bound addresses, "
     "owning PIDs and process names. UDP is not listed.",
     {},
     k_reads,
     "Port scan error",
     ports_output,
     run_list_ports},
    {"find_port", "Find a port's owner",
     "Finds the exact process and PID locking a specific network port (e.g. 3000, 8080, 5432)",
     "Finds the process and PID listening on one TCP port of this machine (e.g. 3000, 8080, "
     "5432). The result is null when no process listens on the port.",
     k_find_port_arguments, k_reads, "Port lookup error", owner_output, run_find_port},
    {"kill_port", "Kill a port's owner",
     "Instantly terminates the zombie or blocking process holding a specific port so it can be "
     "rebound",
     "Ends the processes listening on a TCP port at once, without asking anyone for "
     "confirmation and without letting them shut down cleanly, so the port can be bound again. "
     "Unsaved work of those processes is lost.",
     k_kill_port_arguments, k_ends_processes, "Kill port error", kill_output, run_kill_port},
    {"list_containers",
     "List running containers",
     "Lists all active Docker and Podman containers with IDs, images, status, and port bindings",
     "Lists the running containers of the local Docker (or Docker-compatible) engine with IDs, "
     "images, names, status and port bindings. The list is empty when the engine cannot be "
     "reached.",
     {},
     k_reads,
     "Container list error",
     containers_output,
     run_list_containers},
    {"container_logs", "Read a container's logs",
     "Retrieves recent stdout and stderr logs from a container for automated AI debugging",
     "Returns the last lines of a container's log: its standard output, then its standard "
     "error. At most 1 MiB (1,048,576 bytes) of it: a longer log keeps its end, after a first "
     "line that says how many bytes were cut.",
     k_container_logs_arguments, k_reads, "Container logs error", nullptr, run_container_logs},
    {"restart_container", "Restart a container", "Gracefully restarts a specified container",
     "Restarts a container: the engine asks its processes to stop, kills them when they do not "
     "stop in time, and starts the container again. Work in progress inside it is lost.",
     k_restart_container_arguments, k_ends_processes, "Container restart error", nullptr,
     run_restart_container},
    {"system_snapshot",
     "Take a system snapshot",
     "Generates a full telemetry snapshot of active ports, processes, and container daemons",
     "Takes one snapshot of the listening TCP ports with their processes, the running "
     "containers, and whether the container engine answers.",
     {},
     k_reads,
     "Snapshot error",
     snapshot_output,
     run_system_snapshot},
}};

bool offered(const Tool& tool, const Offer& offer) {
  return !offer.read_only || tool.effects.read_only;
}

JsonObject argument_schema(const Argument& argument, ProtocolVersion version) {
  const bool text = argument.kind == Kind::text || argument.kind == Kind::since;
  JsonObject schema = {{"description", argument.description},
                       {"type", text ? "string" : "integer"}};
  if (version == ProtocolVersion::v2024_11_05) {
    return schema;
  }
  switch (argument.kind) {
    case Kind::port:
      schema["minimum"] = 0;
      schema["maximum"] = UINT16_MAX;
      break;
    case Kind::tail:
      schema["minimum"] = 0;
      schema["default"] = k_default_tail;
      break;
    case Kind::text:
    case Kind::since:
      schema["minLength"] = 1;
      break;
    case Kind::max_bytes:
      schema["minimum"] = 1;
      schema["maximum"] = k_max_log_bytes;
      schema["default"] = k_max_log_bytes;
      break;
  }
  return schema;
}

JsonObject input_schema(const Tool& tool, ProtocolVersion version) {
  JsonObject schema = JsonObject::object();
  JsonObject properties = JsonObject::object();
  JsonObject required = JsonObject::array();
  for (const Argument& argument : tool.arguments) {
    if (argument.newer_only && version == ProtocolVersion::v2024_11_05) {
      continue;
    }
    properties[std::string(argument.name)] = argument_schema(argument, version);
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

JsonObject descriptor(const Tool& tool, ProtocolVersion version) {
  if (version == ProtocolVersion::v2024_11_05) {
    return {{"description", tool.description},
            {"inputSchema", input_schema(tool, version)},
            {"name", tool.name}};
  }
  JsonObject result = {{"annotations",
                        {{"destructiveHint", tool.effects.destructive},
                         {"idempotentHint", tool.effects.idempotent},
                         {"openWorldHint", false},
                         {"readOnlyHint", tool.effects.read_only},
                         {"title", tool.title}}},
                       {"description", tool.true_description},
                       {"inputSchema", input_schema(tool, version)},
                       {"name", tool.name}};
  if (version >= ProtocolVersion::v2025_06_18) {
    result["title"] = tool.title;
    if (tool.output_schema != nullptr) {
      result["outputSchema"] = tool.output_schema();
    }
  }
  return result;
}

// ---- Reading arguments -----------------------------------------------------

// Any JSON number whose value is a whole number from 0 to `maximum` (35070.0
// and 3.507e4 are 35070, as JSON Schema's "integer" says).
std::optional<std::uint64_t> whole_number_value(const JsonObject& value, std::uint64_t maximum) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    return number <= maximum ? std::optional(number) : std::nullopt;
  }
  if (value.is_number_integer()) {
    return std::nullopt;  // negative
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 2^64 is the first double beyond every 64-bit count.
    if (std::isfinite(number) && number >= 0 && std::floor(number) == number &&
        number < 18446744073709551616.0 && static_cast<std::uint64_t>(number) <= maximum) {
      return static_cast<std::uint64_t>(number);
    }
  }
  return std::nullopt;
}

// A JSON value as an error message shows it: compact, and cut after 40 bytes.
std::string shown(const JsonObject& value) {
  std::string text = host_inspect::write_compact(value);
  if (text.size() > 40) {
    std::size_t cut = 40;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    text = text.substr(0, cut) + "…";
  }
  return text;
}

std::string invalid_argument(const Tool& tool, std::string_view argument, std::string_view why) {
  return fmt::format("Invalid arguments for tool {}: \"{}\" {}", tool.name, argument, why);
}

// Reads each declared argument: it must be valid, and a required one
// present (null counts as absent for the others); undeclared members are
// ignored. The failure names the argument and why.
tl::expected<void, std::string> read_arguments(const Tool& tool, const JsonObject& arguments,
                                               ProtocolVersion version, ToolArguments& read) {
  for (const Argument& argument : tool.arguments) {
    if (argument.newer_only && version == ProtocolVersion::v2024_11_05) {
      continue;
    }
    const JsonObject* value = find_member(arguments, argument.name);
    if (value == nullptr || (value->is_null() && !argument.required)) {
      if (argument.required) {
        return tl::unexpected(invalid_argument(tool, argument.name, "is required"));
      }
      continue;
    }
    switch (argument.kind) {
      case Kind::port: {
        const auto port = whole_number_value(*value, UINT16_MAX);
        if (!port) {
          return tl::unexpected(invalid_argument(
              tool, argument.name,
              fmt::format("must be a whole number from 0 to 65535, got {}", shown(*value))));
        }
        read.port = static_cast<std::uint16_t>(*port);
        break;
      }
      case Kind::tail: {
        const auto tail = whole_number_value(*value, UINT64_MAX);
        if (!tail) {
          return tl::unexpected(invalid_argument(
              tool, argument.name,
              fmt::format("must be a whole number of 0 or more, got {}", shown(*value))));
        }
        read.tail = *tail;
        break;
      }
      case Kind::text:
        if (!value->is_string() || value->get_ref<const std::string&>().empty()) {
          return tl::unexpected(
              invalid_argument(tool, argument.name,
                               fmt::format("must be a non-empty string, got {}", shown(*value))));
        }
        read.id_or_name = value->get<std::string>();
        break;
      case Kind::since: {
        if (!value->is_string()) {
          return tl::unexpected(invalid_argument(
              tool, argument.name, fmt::format("must be a string, got {}", shown(*value))));
        }
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        const auto since = host_inspect::parse_log_since(value->get<std::string>(), now);
        if (!since) {
          return tl::unexpected(invalid_argument(tool, argument.name, since.error().message));
        }
        read.since = *since;
        break;
      }
      case Kind::max_bytes: {
        const auto bytes = whole_number_value(*value, k_max_log_bytes);
        if (!bytes || *bytes == 0) {
          return tl::unexpected(
              invalid_argument(tool, argument.name,
                               fmt::format("must be a whole number from 1 to {}, got {}",
                                           k_max_log_bytes, shown(*value))));
        }
        read.max_bytes = static_cast<std::size_t>(*bytes);
        break;
      }
    }
  }
  return {};
}

// ---- Results ---------------------------------------------------------------

// The result object, members in key order: the server's name under the
// per-request versions, the one text item, then "isError" for a failure,
// the result's type (per-request versions), or the records as
// "structuredContent".
std::string result_text(std::string_view text, bool is_error, const RecordJson* structured,
                        ProtocolVersion version) {
  JsonObject item = JsonObject::object();
  item["text"] = text;
  item["type"] = "text";
  std::string result = "{";
  if (per_request(version)) {
    result += result_meta_member();
    result += ",";
  }
  result += R"("content":[)" + host_inspect::write_compact(item) + "]";
  if (is_error) {
    result += R"(,"isError":true)";
  }
  if (per_request(version)) {
    result += R"(,"resultType":"complete")";
  }
  if (!is_error && structured != nullptr) {
    result += R"(,"structuredContent":)" + host_inspect::write_compact(*structured);
  }
  result += "}";
  return result;
}

JsonObject list_tools(const Offer& offer) {
  JsonObject tools = JsonObject::array();
  for (const Tool& tool : k_tools) {
    if (offered(tool, offer)) {
      tools.push_back(descriptor(tool, offer.version));
    }
  }
  return tools;
}

std::string list_result(const Offer& offer) {
  const std::string tools = host_inspect::write_compact(list_tools(offer));
  if (!per_request(offer.version)) {
    return R"({"tools":)" + tools + "}";
  }
  return fmt::format(R"({{{},"cacheScope":"{}","resultType":"complete","tools":{},"ttlMs":{}}})",
                     result_meta_member(), k_cache_scope, tools, k_cache_ttl_ms);
}

}  // namespace

const std::string& tools_list_result(const Offer& offer) {
  static const auto texts = [] {
    std::array<std::string, 2 * k_versions.size()> all;
    for (const auto version : k_versions) {
      for (const bool read_only : {false, true}) {
        all[2 * static_cast<std::size_t>(version) + read_only] =
            list_result(Offer{version, read_only});
      }
    }
    return all;
  }();
  return texts[2 * static_cast<std::size_t>(offer.version) + offer.read_only];
}

std::string cut_log(std::string text, std::size_t limit) {
  if (text.size() <= limit) {
    return text;
  }
  std::size_t start = text.size() - limit;
  // Start at a line of its own when one starts near the cut, else at a
  // whole character.
  const std::size_t feed = text.find('\n', start - 1);
  if (feed != std::string::npos && feed + 1 < text.size() && feed + 1 - start <= limit / 16) {
    start = feed + 1;
  } else {
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      ++start;
    }
  }
  return fmt::format("[{} bytes cut from the start of the log; its last {} bytes follow]\n", start,
                     text.size() - start) +
         text.substr(start);
}

std::string_view tool_name(const ToolCall& call) { return call.tool->name; }

CallRequest read_tool_call(const JsonObject& params, const Offer& offer) {
  const JsonObject* name_member = find_member(params, "name");
  const std::string name = name_member != nullptr && name_member->is_string()
                               ? name_member->get<std::string>()
                               : std::string();
  const JsonObject* arguments_member = find_member(params, "arguments");
  static const JsonObject k_no_arguments;
  const JsonObject& arguments = arguments_member != nullptr ? *arguments_member : k_no_arguments;
  const auto refuse = [](int code, std::string message) {
    return CallRequest{std::nullopt, tl::unexpected(RpcError{code, std::move(message), {}})};
  };
  // 2024-11-05 knows -32601 for a tool that is missing; newer versions call
  // it invalid parameters, as MCP's examples do.
  const int not_found =
      offer.version == ProtocolVersion::v2024_11_05 ? k_method_not_found : k_invalid_params;

  for (const Tool& tool : k_tools) {
    if (tool.name != name) {
      continue;
    }
    if (!offered(tool, offer)) {
      return refuse(not_found,
                    fmt::format("Tool not available: {} changes the system, and this server is "
                                "read-only",
                                name));
    }
    if (!arguments.is_null() && !arguments.is_object()) {
      return refuse(k_invalid_params,
                    fmt::format("Invalid arguments for tool {}: \"arguments\" must be an object, "
                                "got {}",
                                tool.name, shown(arguments)));
    }
    ToolCall call;
    call.tool = &tool;
    call.version = offer.version;
    if (auto read = read_arguments(tool, arguments, offer.version, call.arguments); !read) {
      // From 2025-11-25 on an invalid argument is the tool's own failure, so
      // that the model reads why and can try again.
      if (offer.version >= ProtocolVersion::v2025_11_25) {
        return CallRequest{std::nullopt, result_text(read.error(), true, nullptr, offer.version)};
      }
      return refuse(k_invalid_params, std::move(read.error()));
    }
    return CallRequest{call, std::string()};
  }
  return refuse(not_found, fmt::format("Tool not found: {}", name));
}

Result<ToolOutput> run_tool(const ToolCall& call) { return call.tool->run(call.arguments); }

tl::expected<std::string, RpcError> call_tool(const ToolCall& call, RunTool run) {
  Result<ToolOutput> output = host_inspect::fail("");
  // A tool that throws (out of memory reading a huge log, say) fails like a
  // tool whose operation reported an error; the server goes on.
  try {
    output = run(call);
  } catch (...) {
    output = host_inspect::fail(exception_text());
  }
  if (!output) {
    std::string message = fmt::format("{}: {}", call.tool->failure, output.error().message);
    if (call.version == ProtocolVersion::v2024_11_05) {
      return tl::unexpected(RpcError{k_internal_error, std::move(message), {}});
    }
    return result_text(message, true, nullptr, call.version);
  }
  if (!output->structured) {
    return result_text(output->text, false, nullptr, call.version);
  }
  // With an output schema the text is the structured content itself, as a
  // client that reads only text expects; before, the records alone.
  const RecordJson& structured = *output->structured;
  if (call.version >= ProtocolVersion::v2025_06_18) {
    return result_text(host_inspect::write_pretty(structured), false, &structured, call.version);
  }
  const RecordJson& shown_records = output->records_member.empty()
                                        ? structured
                                        : structured.at(std::string(output->records_member));
  return result_text(host_inspect::write_pretty(shown_records), false, nullptr, call.version);
}

}  // namespace studio::mcp
