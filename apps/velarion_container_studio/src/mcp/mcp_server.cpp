#include "mcp/mcp_server.hpp"

#include "host_inspect/json.hpp"
#include "host_inspect/text.hpp"
#include "mcp/mcp_tools.hpp"
#include "mcp/stdio.hpp"

#include <cstdint>

namespace studio::mcp {

namespace {

using host_inspect::find_member;
using host_inspect::JsonObject;

constexpr std::string_view k_protocol_version = "2024-11-05";
constexpr std::string_view k_server_name = "velarion-container-studio";
constexpr std::string_view k_server_version = VELARION_VERSION;

// Deeper nesting than any client sends. The JSON library copies and writes
// values recursively, so an id nested a hundred thousand levels deep would
// overflow the stack; such a line is not taken as JSON.
constexpr int k_max_depth = 128;

// True when brackets outside strings nest deeper than k_max_depth.
bool nested_too_deep(std::string_view line) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > k_max_depth) {
        return true;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Blank: empty, or nothing but Unicode white space (U+00A0 and U+3000 too).
bool blank(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string_view::npos) {
    return true;
  }
  if (static_cast<std::uint8_t>(line[first]) < 0x80) {
    return false;
  }
  return host_inspect::split_whitespace(line).empty();
}

// Whether `text` is UTF-8 throughout: no overlong forms, surrogates or values
// above U+10FFFF, no sequence cut short.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = host_inspect::first_char_length(text.substr(i));
    if (length == 1) {
      return false;
    }
    i += length;
  }
  return true;
}

JsonObject handshake() {
  JsonObject capabilities = JsonObject::object();
  capabilities["tools"] = JsonObject::object();
  JsonObject server_info = JsonObject::object();
  server_info["name"] = k_server_name;
  server_info["version"] = k_server_version;
  JsonObject result = JsonObject::object();
  result["capabilities"] = std::move(capabilities);
  result["protocolVersion"] = k_protocol_version;
  result["serverInfo"] = std::move(server_info);
  return result;
}

// The results of "initialize" and "tools/list" never change, so each is
// written once.
const std::string& handshake_text() {
  static const std::string text = host_inspect::write_compact(handshake());
  return text;
}
const std::string& tools_text() {
  static const std::string text = host_inspect::write_compact(JsonObject{{"tools", list_tools()}});
  return text;
}

// The method's result as compact JSON text, or its error.
tl::expected<std::string, RpcError> dispatch(std::string_view method, const JsonObject& message,
                                             CallTool call) {
  if (method == "initialize") {
    return handshake_text();
  }
  if (method == "tools/list") {
    return tools_text();
  }
  if (method == "tools/call") {
    const JsonObject* params = find_member(message, "params");
    return call(params != nullptr ? *params : JsonObject()).map([](const JsonObject& result) {
      return host_inspect::write_compact(result);
    });
  }
  return tl::unexpected(RpcError{k_method_not_found, "Method not found: " + std::string(method)});
}

// The reply object written compactly, members in key order: "error" or
// "result" around "id" and "jsonrpc", exactly as the JSON writer lays out
// the object, with the result's text already written.
std::string reply_line(const JsonObject& id, const tl::expected<std::string, RpcError>& outcome) {
  std::string line = "{";
  if (!outcome) {
    JsonObject error = JsonObject::object();
    error["code"] = outcome.error().code;
    error["message"] = outcome.error().message;
    line += R"("error":)" + host_inspect::write_compact(error) + ",";
  }
  line += R"("id":)" + host_inspect::write_compact(id) + R"(,"jsonrpc":"2.0")";
  if (outcome) {
    line += R"(,"result":)" + *outcome;
  }
  line += "}";
  return line;
}

}  // namespace

std::optional<std::string> answer_line(std::string_view line) {
  return answer_line(line, call_tool);
}

std::optional<std::string> answer_line(std::string_view line, CallTool call) {
  if (blank(line) || nested_too_deep(line)) {
    return std::nullopt;
  }
  const auto parsed = host_inspect::parse_json(line);
  if (!parsed) {
    return std::nullopt;
  }
  const JsonObject& message = *parsed;
  const JsonObject* id = find_member(message, "id");
  const bool notification = message.is_object() && id == nullptr;
  const JsonObject* method = find_member(message, "method");
  std::string_view method_name;
  if (method != nullptr && method->is_string()) {
    method_name = method->get_ref<const std::string&>();
  }

  const auto outcome = dispatch(method_name, message, call);
  if (notification) {
    return std::nullopt;
  }
  return reply_line(id != nullptr ? *id : JsonObject(), outcome);
}

host_inspect::Result<void> serve_lines(LineReader::Read read, const WriteReply& write) {
  LineReader reader(std::move(read));
  for (;;) {
    auto line = reader.next_line();
    if (!line) {
      return host_inspect::fail("Stdin read error: " + line.error().message);
    }
    if (!*line) {
      return {};
    }
    // The line's ending was ASCII, so checking what is left suffices.
    if (!valid_utf8(**line)) {
      return host_inspect::fail("Stdin read error: stream did not contain valid UTF-8");
    }
    auto reply = answer_line(**line);
    if (!reply) {
      continue;
    }
    reply->push_back('\n');
    if (auto written = write(*reply); !written) {
      return host_inspect::fail("Stdout write error: " + written.error().message);
    }
  }
}

host_inspect::Result<void> run_mcp_server() {
  prepare_stdio();
  return serve_lines(read_stdin, write_stdout);
}

}  // namespace studio::mcp
