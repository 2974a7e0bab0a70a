// What an MCP client writes on the server's standard input: the bytes are
// cut into lines as the server's reader cuts them (delivered in pieces of
// changing size), and each line is answered by the line handler. Tools are
// not run: "tools/call" goes to a stand-in that echoes the call's arguments
// as the tools write their results, or fails the way a tool fails, since the
// real tools would end processes and restart containers.
#include "fuzz_support.hpp"
#include "host_inspect/json.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/line_reader.hpp"
#include "mcp/session.hpp"
#include "mcp/tools.hpp"

#include <algorithm>
#include <cstring>

namespace {

using host_inspect::find_member;
using host_inspect::JsonObject;

// Echoes the call as the tools write their results; restart_container fails
// the way a tool fails.
host_inspect::Result<studio::mcp::ToolOutput> echo_tool(const studio::mcp::ToolCall& call) {
  if (studio::mcp::tool_name(call) == "restart_container") {
    return host_inspect::fail("no such container: " + call.arguments.id_or_name);
  }
  const studio::mcp::ToolArguments& read = call.arguments;
  host_inspect::RecordJson echoed{
      {"port", read.port}, {"id_or_name", read.id_or_name}, {"tail", read.tail}};
  return studio::mcp::ToolOutput{{}, echoed, {}};
}

// One reply object: "jsonrpc" 2.0, a result or an error, and the id the
// request gave (null or none for a message that is no object or cannot be
// read, or whose id is no string and no integer). A subscription's
// acknowledgement names the request in its _meta instead.
void check_reply_object(const JsonObject* request, const JsonObject& reply) {
  FUZZ_CHECK(reply.is_object());
  const JsonObject* version = find_member(reply, "jsonrpc");
  FUZZ_CHECK(version != nullptr && *version == "2.0");
  if (const JsonObject* method = find_member(reply, "method")) {
    FUZZ_CHECK(*method == "notifications/subscriptions/acknowledged");
    FUZZ_CHECK(find_member(reply, "id") == nullptr);
    return;
  }
  const JsonObject* error = find_member(reply, "error");
  FUZZ_CHECK((find_member(reply, "result") == nullptr) != (error == nullptr));
  const JsonObject* id = find_member(reply, "id");
  FUZZ_CHECK(id != nullptr || error != nullptr);
  if (request == nullptr) {
    return;
  }
  const bool unreadable = error != nullptr && ((*error)["code"] == studio::mcp::k_parse_error ||
                                               (*error)["code"] == studio::mcp::k_invalid_request);
  const JsonObject* request_id = request->is_object() ? find_member(*request, "id") : nullptr;
  const bool valid_id =
      request_id != nullptr && (request_id->is_string() || request_id->is_number_integer() ||
                                request_id->is_number_unsigned());
  // An integer beyond 64 bits is read as a float on both sides: its digits
  // are not compared here.
  if (request_id != nullptr && request_id->is_number_float()) {
    return;
  }
  if (valid_id && !unreadable) {
    FUZZ_CHECK(id != nullptr && *request_id == *id);
  } else if (!valid_id) {
    FUZZ_CHECK(id == nullptr || id->is_null());
  }
}

void check_reply(std::string_view line, const std::string& reply) {
  FUZZ_CHECK(reply.find('\n') == std::string::npos);
  const auto parsed = host_inspect::parse_json(reply);
  FUZZ_CHECK(parsed.has_value());
  // Lines nested deeper than the replies are not compared with them.
  const bool shallow = line.size() < 4096;
  const auto request = shallow ? host_inspect::parse_json(line) : host_inspect::fail("");
  if (parsed->is_array()) {
    FUZZ_CHECK(!parsed->empty());
    for (const JsonObject& element : *parsed) {
      check_reply_object(nullptr, element);
    }
    return;
  }
  check_reply_object(request ? &*request : nullptr, *parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  std::size_t piece = 0;
  // A small limit, so that lines past it come up.
  studio::mcp::LineReader reader(
      [&](char* buffer, std::size_t room) {
        piece = piece % 97 + 1;
        const std::size_t count = std::min({piece, room, size - at});
        if (count > 0) {
          std::memcpy(buffer, data + at, count);
          at += count;
        }
        return host_inspect::Result<std::size_t>(count);
      },
      8192);
  // Lines may agree on any protocol version for the lines after them.
  studio::mcp::ServerOptions options;
  options.run = echo_tool;
  studio::mcp::Session session(options);
  for (;;) {
    const auto line = reader.next_line();
    FUZZ_CHECK(line.has_value());
    if (!*line) {
      break;
    }
    if ((*line)->too_long) {
      const auto reply = session.plan_too_long().reply;
      FUZZ_CHECK(reply.has_value());
      check_reply("", *reply);
      continue;
    }
    const std::string_view text = (*line)->text;
    FUZZ_CHECK(text.find('\n') == std::string_view::npos && text.size() <= 8192);
    if (const auto reply = studio::mcp::answer_line(session, text)) {
      check_reply(text, *reply);
    }
  }
  FUZZ_CHECK(at == size);
  return 0;
}
