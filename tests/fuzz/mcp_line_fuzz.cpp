// What an MCP client writes on the server's standard input: the bytes are
// cut into lines as the server's reader cuts them (delivered in pieces of
// changing size), and each line is answered by the line handler. Tools are
// not run: "tools/call" goes to a stand-in that echoes the call's arguments
// as the tools write their results, or fails the way a tool fails, since the
// real tools would end processes and restart containers.
#include "fuzz_support.hpp"
#include "host_inspect/json.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/mcp_tools.hpp"
#include "mcp/stdio.hpp"

#include <algorithm>
#include <cstring>

namespace {

using host_inspect::find_member;
using host_inspect::JsonObject;
using studio::mcp::RpcError;

tl::expected<JsonObject, RpcError> echo_tool(const JsonObject& params) {
  const JsonObject* name = find_member(params, "name");
  if (name == nullptr || !name->is_string()) {
    return tl::unexpected(RpcError{studio::mcp::k_method_not_found, "Tool not found: "});
  }
  const std::string& tool = name->get_ref<const std::string&>();
  if (tool.empty() || tool.front() != 'e') {
    return tl::unexpected(RpcError{studio::mcp::k_internal_error, "Snapshot error: " + tool});
  }
  const JsonObject* arguments = find_member(params, "arguments");
  JsonObject item = JsonObject::object();
  item["text"] = arguments != nullptr ? host_inspect::write_pretty(*arguments) : std::string();
  item["type"] = "text";
  JsonObject result = JsonObject::object();
  result["content"] = JsonObject::array({std::move(item)});
  return result;
}

void check_reply(std::string_view line, const std::string& reply) {
  FUZZ_CHECK(reply.find('\n') == std::string::npos);
  const auto parsed = host_inspect::parse_json(reply);
  FUZZ_CHECK(parsed.has_value() && parsed->is_object());
  const JsonObject* version = find_member(*parsed, "jsonrpc");
  FUZZ_CHECK(version != nullptr && *version == "2.0");
  FUZZ_CHECK((find_member(*parsed, "result") == nullptr) !=
             (find_member(*parsed, "error") == nullptr));
  // The id comes back as the request gave it; null for a message that is no object.
  const JsonObject* id = find_member(*parsed, "id");
  FUZZ_CHECK(id != nullptr);
  const auto request = host_inspect::parse_json(line);
  if (request && request->is_object()) {
    const JsonObject* request_id = find_member(*request, "id");
    FUZZ_CHECK(request_id != nullptr && *request_id == *id);
  } else if (request) {
    FUZZ_CHECK(id->is_null());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  std::size_t piece = 0;
  studio::mcp::LineReader reader([&](char* buffer, std::size_t room) {
    piece = piece % 97 + 1;
    const std::size_t count = std::min({piece, room, size - at});
    if (count > 0) {
      std::memcpy(buffer, data + at, count);
      at += count;
    }
    return host_inspect::Result<std::size_t>(count);
  });
  for (;;) {
    const auto line = reader.next_line();
    FUZZ_CHECK(line.has_value());
    if (!*line) {
      break;
    }
    FUZZ_CHECK((*line)->find('\n') == std::string_view::npos);
    if (const auto reply = studio::mcp::answer_line(**line, echo_tool)) {
      check_reply(**line, *reply);
    }
  }
  FUZZ_CHECK(at == size);
  return 0;
}
