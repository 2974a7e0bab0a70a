#include "mcp/session.hpp"

#include "host_inspect/json.hpp"
#include "mcp/line_reader.hpp"

#include <fmt/format.h>

#include <vector>

namespace studio::mcp {

namespace {

using host_inspect::find_member;
using host_inspect::JsonObject;

constexpr std::string_view k_version_key = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view k_capabilities_key = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view k_client_info_key = "io.modelcontextprotocol/clientInfo";

// How a line is answered where its own version does not say.
struct Rules {
  // JSON-RPC's own errors for what 2024-11-05 passes over in silence, and
  // "jsonrpc": "2.0" required.
  bool strict = false;
  // An error whose request id is unknown leaves "id" out: from 2025-11-25 on,
  // an id is never null.
  bool no_null_id = false;
};

constexpr Rules k_per_request_rules{true, true};

Rules rules_of(const Session& session) {
  if (session.m_per_request_seen) {
    return k_per_request_rules;
  }
  return Rules{session.version() != ProtocolVersion::v2024_11_05,
               session.version() >= ProtocolVersion::v2025_11_25};
}

IdText unknown_id(Rules rules) { return rules.no_null_id ? "" : "null"; }

// Runs `make` (which builds the reply to the request `id`); an exception
// becomes an internal-error reply.
std::optional<std::string> guarded(const IdText& id,
                                   const std::function<std::optional<std::string>()>& make) {
  try {
    return make();
  } catch (...) {
    try {
      return error_line(id, k_internal_error, "Internal error: " + exception_text());
    } catch (...) {
      return std::nullopt;
    }
  }
}

// The version a request names in params._meta, when it names one.
const JsonObject* version_claim(const JsonObject* params) {
  const JsonObject* meta = params != nullptr ? find_member(*params, "_meta") : nullptr;
  return meta != nullptr ? find_member(*meta, k_version_key) : nullptr;
}

// Whether a list request asks for a page after the first: this server never
// hands out a cursor, so any cursor is one it does not know.
bool cursor_given(const JsonObject* params) {
  const JsonObject* cursor = params != nullptr ? find_member(*params, "cursor") : nullptr;
  return cursor != nullptr && !cursor->is_null();
}

constexpr std::string_view k_invalid_cursor =
    "Invalid cursor: this server lists every tool in one page and hands out no cursor";

// "tools/call": an answer at once, or the tool's run on the loop's threads.
void plan_call(const Session& session, Plan& plan, const JsonObject& params, const Offer& offer,
               const IdText& id) {
  CallRequest request = read_tool_call(params, offer);
  if (!request.call) {
    plan.reply = reply_line(id, request.answer);
    return;
  }
  plan.id = id;
  plan.work = [call = *request.call, run = session.m_options.run, id] {
    return guarded(id, [&] { return reply_line(id, call_tool(call, run)); });
  };
}

// A request that names its version in params._meta: it is served by that
// version alone, whatever the handshake agreed, with no state kept.
void plan_per_request(Session& session, Plan& plan, std::string_view name, const JsonObject& params,
                      const JsonObject& claim, const IdText& id) {
  plan.in_order = false;
  const auto invalid = [&](std::string message) {
    plan.reply = error_line(id, k_invalid_params, "Invalid params: " + std::move(message));
  };
  if (!claim.is_string()) {
    return invalid(fmt::format("_meta \"{}\" must be a string", k_version_key));
  }
  const std::string& asked = claim.get_ref<const std::string&>();
  const auto version = find_version(asked);
  if (!version || !per_request(*version)) {
    JsonObject data = {{"requested", asked},
                       {"supported", JsonObject::parse(per_request_versions_json())}};
    plan.reply = error_line(
        id, RpcError{k_unsupported_protocol_version, "Unsupported protocol version", data});
    return;
  }
  const JsonObject& meta = *find_member(params, "_meta");
  const JsonObject* capabilities = find_member(meta, k_capabilities_key);
  if (capabilities == nullptr || !capabilities->is_object()) {
    return invalid(fmt::format("_meta \"{}\" must be an object, and every request of {} has it",
                               k_capabilities_key, asked));
  }
  if (const JsonObject* info = find_member(meta, k_client_info_key);
      info != nullptr && !info->is_object()) {
    return invalid(fmt::format("_meta \"{}\" must be an object", k_client_info_key));
  }
  const Offer offer{*version, session.m_offer.read_only};
  if (name == "server/discover") {
    plan.reply = result_line(id, discover_result());
  } else if (name == "tools/list") {
    plan.reply = cursor_given(&params)
                     ? error_line(id, k_invalid_params, std::string(k_invalid_cursor))
                     : result_line(id, tools_list_result(offer));
  } else if (name == "tools/call") {
    plan_call(session, plan, params, offer, id);
  } else if (name == "subscriptions/listen") {
    // No list of this server ever changes: the subscription is acknowledged
    // with no notification agreed, and stays open without a word.
    plan.reply = notification_line(
        "notifications/subscriptions/acknowledged",
        R"({"_meta":{"io.modelcontextprotocol/subscriptionId":)" + id + R"(},"notifications":{}})");
  } else {
    plan.reply = error_line(id, k_method_not_found, "Method not found: " + std::string(name));
  }
}

// Plans one message (an element of a batch, or the line's whole value, whose
// text is `text`).
Plan plan_message(Session& session, const JsonObject& message,
                  std::optional<std::string_view> text) {
  Plan plan;
  plan.in_order = session.version() == ProtocolVersion::v2024_11_05;
  Rules rules = rules_of(session);
  if (!message.is_object()) {
    plan.reply = rules.strict ? error_line(unknown_id(rules), k_invalid_request,
                                           "Invalid Request: a message must be a JSON object")
                              : error_line("null", k_method_not_found, "Method not found: ");
    return plan;
  }
  const JsonObject* id = find_member(message, "id");
  const JsonObject* method = find_member(message, "method");
  const JsonObject* params = find_member(message, "params");
  const JsonObject* jsonrpc = find_member(message, "jsonrpc");
  const bool named = method != nullptr && method->is_string();
  const std::string name = named ? method->get<std::string>() : std::string();
  const JsonObject* claim = version_claim(params);
  if (claim != nullptr) {
    session.m_per_request_seen = true;
    rules = k_per_request_rules;
  }
  const bool versioned = jsonrpc != nullptr && *jsonrpc == "2.0";

  if (id == nullptr) {
    // A notification gets no reply; "tools/call" sent as one is not run,
    // since no one would learn what it did.
    if (rules.strict && !versioned) {
      return plan;
    }
    if (name == "notifications/cancelled" && params != nullptr) {
      if (const JsonObject* request = find_member(*params, "requestId")) {
        plan.cancel = read_id(*request, text, {"params", "requestId"});
      }
    }
    return plan;
  }
  const auto id_text = read_id(*id, text, {"id"});
  if (!id_text) {
    plan.reply = error_line(unknown_id(rules), k_invalid_request,
                            "Invalid Request: \"id\" must be a string or an integer");
    return plan;
  }
  if (rules.strict && !versioned) {
    plan.reply =
        error_line(*id_text, k_invalid_request, R"(Invalid Request: "jsonrpc" must be "2.0")");
    return plan;
  }
  if (!named && rules.strict) {
    plan.reply = error_line(*id_text, k_invalid_request,
                            "Invalid Request: \"method\" must be a string naming the method");
    return plan;
  }
  if (claim != nullptr) {
    plan_per_request(session, plan, name, *params, *claim, *id_text);
    return plan;
  }
  static const JsonObject k_null;
  if (name == "initialize") {
    if (!session.m_agreed) {
      session.m_agreed = true;
      const JsonObject* asked =
          params != nullptr ? find_member(*params, "protocolVersion") : nullptr;
      if (asked != nullptr && asked->is_string()) {
        session.m_offer.version = negotiate(asked->get_ref<const std::string&>());
      }
    }
    plan.reply = result_line(*id_text, initialize_result(session.version()));
  } else if (name == "ping") {
    plan.reply = result_line(*id_text, "{}");
  } else if (name == "tools/list") {
    // 2024-11-05 lists every tool whatever it is asked.
    plan.reply = rules.strict && cursor_given(params)
                     ? error_line(*id_text, k_invalid_params, std::string(k_invalid_cursor))
                     : result_line(*id_text, tools_list_result(session.m_offer));
  } else if (name == "tools/call") {
    plan_call(session, plan, params != nullptr ? *params : k_null, session.m_offer, *id_text);
  } else {
    plan.reply = error_line(*id_text, k_method_not_found, "Method not found: " + name);
  }
  return plan;
}

// A JSON-RPC batch (2025-03-26): one array of replies for the requests in
// it, nothing when it held only notifications. Its tool calls run in turn.
Plan plan_batch(Session& session, const JsonObject& batch) {
  Plan plan;
  plan.in_order = false;
  if (batch.empty()) {
    plan.reply = error_line("null", k_invalid_request, "Invalid Request: the batch is empty");
    return plan;
  }
  std::vector<Plan> parts;
  for (const JsonObject& element : batch) {
    if (element.is_array()) {
      Plan part;
      part.reply = error_line("null", k_invalid_request,
                              "Invalid Request: a batch cannot hold another batch");
      parts.push_back(std::move(part));
    } else {
      // An element's own text is not at hand: an integer id beyond 64 bits
      // is refused there like a fraction.
      parts.push_back(plan_message(session, element, std::nullopt));
    }
  }
  const auto join = [](const std::vector<std::string>& replies) -> std::optional<std::string> {
    if (replies.empty()) {
      return std::nullopt;
    }
    return fmt::format("[{}]", fmt::join(replies, ","));
  };
  std::vector<std::string> ready;
  bool works = false;
  for (Plan& part : parts) {
    if (part.cancel) {
      plan.cancel = part.cancel;
    }
    works = works || static_cast<bool>(part.work);
    if (part.reply) {
      ready.push_back(*part.reply);
    }
  }
  if (!works) {
    plan.reply = join(ready);
    return plan;
  }
  plan.work = [parts = std::move(parts), join] {
    std::vector<std::string> replies;
    for (const Plan& part : parts) {
      if (part.reply) {
        replies.push_back(*part.reply);
      } else if (part.work) {
        if (auto reply = part.work()) {
          replies.push_back(std::move(*reply));
        }
      }
    }
    return join(replies);
  };
  return plan;
}

void plan_line(Session& session, std::string_view line, Plan& plan) {
  if (blank_line(line)) {
    return;
  }
  const Rules rules = rules_of(session);
  const auto parse_error = [&](std::string_view id, std::string message) {
    // 2024-11-05 passes over such a line without a word.
    if (rules.strict) {
      plan.reply = error_line(id, k_parse_error, "Parse error: " + std::move(message));
    }
  };
  // A bad byte makes one bad line: the next line is read as usual.
  if (!valid_utf8(line)) {
    return parse_error(unknown_id(rules), "the line is not valid UTF-8");
  }
  auto parsed = parse_line(line);
  if (!parsed) {
    return parse_error(unknown_id(rules), "the line is not one JSON value");
  }
  if (parsed->too_deep) {
    const JsonObject* id = parsed->id_complete ? find_member(parsed->value, "id") : nullptr;
    const auto id_text = id != nullptr ? read_id(*id, line, {"id"}) : std::nullopt;
    if (rules.strict) {
      return parse_error(id_text.value_or(unknown_id(rules)),
                         fmt::format("values are nested deeper than {} levels", k_max_depth));
    }
    // 2024-11-05 answers it as it stands: what was left out sat too deep to be
    // any argument a tool reads. An id that lay that deep was no string and
    // no integer.
    if (!parsed->id_complete) {
      plan.reply = error_line("null", k_invalid_request,
                              "Invalid Request: \"id\" must be a string or an integer");
      return;
    }
  }
  if (parsed->value.is_array() && session.version() == ProtocolVersion::v2025_03_26 &&
      !session.m_per_request_seen) {
    plan = plan_batch(session, parsed->value);
    return;
  }
  if (parsed->value.is_array() && rules.strict) {
    plan.reply =
        error_line(unknown_id(rules), k_invalid_request,
                   fmt::format("Invalid Request: protocol version {} has no batches",
                               session.m_per_request_seen ? version_name(k_versions.back())
                                                          : version_name(session.version())));
    return;
  }
  plan = plan_message(session, parsed->value, line);
}

}  // namespace

Plan Session::plan(std::string_view line) {
  Plan plan;
  plan.in_order = version() == ProtocolVersion::v2024_11_05;
  try {
    plan_line(*this, line, plan);
  } catch (...) {
    // Out of memory, most likely: say so, and go on with the next line.
    plan = Plan{};
    plan.in_order = version() == ProtocolVersion::v2024_11_05;
    try {
      plan.reply = error_line(unknown_id(rules_of(*this)), k_internal_error,
                              "Internal error: " + exception_text());
    } catch (...) {
      plan.reply.reset();
    }
  }
  return plan;
}

Plan Session::plan_too_long() {
  Plan plan;
  plan.in_order = version() == ProtocolVersion::v2024_11_05;
  plan.reply = error_line(unknown_id(rules_of(*this)), k_invalid_request,
                          fmt::format("Invalid Request: the line is longer than {} bytes, the "
                                      "most one message may take; it was not read",
                                      k_max_line_bytes));
  return plan;
}

std::optional<std::string> answer_line(Session& session, std::string_view line) {
  Plan plan = session.plan(line);
  if (plan.work) {
    return plan.work();
  }
  return plan.reply;
}

std::optional<std::string> answer_line(std::string_view line) {
  Session session;
  return answer_line(session, line);
}

}  // namespace studio::mcp
