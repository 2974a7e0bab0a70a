#include "mcp/session.hpp"

#include "host_inspect/json.hpp"
#include "mcp/jsonrpc.hpp"

#include <fmt/format.h>

#include <vector>

namespace studio::mcp {

namespace {

using host_inspect::find_member;
using host_inspect::JsonObject;

// Runs `make` (which builds the reply to the request `id`); an exception
// becomes an internal-error reply.
std::optional<std::string> guarded(const JsonObject& id,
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

// Plans one message (an element of a batch, or the line's whole value).
Plan plan_message(Session& session, const JsonObject& message) {
  Plan plan;
  const bool strict = session.version() != ProtocolVersion::v2024_11_05;
  static const JsonObject k_null;
  if (!message.is_object()) {
    plan.reply = strict ? error_line(k_null, k_invalid_request,
                                     "Invalid Request: a message must be a JSON object")
                        : error_line(k_null, k_method_not_found, "Method not found: ");
    return plan;
  }
  const JsonObject* id = find_member(message, "id");
  const JsonObject* method = find_member(message, "method");
  const JsonObject* params = find_member(message, "params");
  const bool named = method != nullptr && method->is_string();
  const std::string name = named ? method->get<std::string>() : std::string();

  if (id == nullptr) {
    // A notification gets no reply; "tools/call" sent as one is not run,
    // since no one would learn what it did.
    if (name == "notifications/cancelled" && params != nullptr) {
      if (const JsonObject* request = find_member(*params, "requestId")) {
        plan.cancel = *request;
      }
    }
    return plan;
  }
  if (!named && strict) {
    plan.reply = error_line(*id, k_invalid_request,
                            "Invalid Request: \"method\" must be a string naming the method");
    return plan;
  }
  if (name == "initialize") {
    if (!session.m_agreed) {
      session.m_agreed = true;
      const JsonObject* asked =
          params != nullptr ? find_member(*params, "protocolVersion") : nullptr;
      if (asked != nullptr && asked->is_string()) {
        session.m_offer.version =
            find_version(asked->get_ref<const std::string&>()).value_or(session.m_offer.version);
      }
    }
    plan.reply = result_line(*id, initialize_result(session.version()));
  } else if (name == "ping") {
    plan.reply = result_line(*id, "{}");
  } else if (name == "tools/list") {
    plan.reply = result_line(*id, tools_list_result(session.m_offer));
  } else if (name == "tools/call") {
    auto call = read_tool_call(params != nullptr ? *params : k_null, session.m_offer);
    if (!call) {
      plan.reply = reply_line(*id, tl::unexpected(call.error()));
      return plan;
    }
    plan.id = *id;
    plan.work = [call = *call, run = session.m_options.run, id = *id] {
      return guarded(id, [&] { return reply_line(id, call_tool(call, run)); });
    };
  } else {
    plan.reply = error_line(*id, k_method_not_found, "Method not found: " + name);
  }
  return plan;
}

// A JSON-RPC batch (2025-03-26): one array of replies for the requests in
// it, nothing when it held only notifications. Its tool calls run in turn.
Plan plan_batch(Session& session, const JsonObject& batch) {
  static const JsonObject k_null;
  Plan plan;
  if (batch.empty()) {
    plan.reply = error_line(k_null, k_invalid_request, "Invalid Request: the batch is empty");
    return plan;
  }
  std::vector<Plan> parts;
  for (const JsonObject& element : batch) {
    if (element.is_array()) {
      Plan part;
      part.reply = error_line(k_null, k_invalid_request,
                              "Invalid Request: a batch cannot hold another batch");
      parts.push_back(std::move(part));
    } else {
      parts.push_back(plan_message(session, element));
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
  static const JsonObject k_null;
  const bool strict = session.version() != ProtocolVersion::v2024_11_05;
  auto parsed = parse_line(line);
  if (!parsed) {
    // 2024-11-05 passes over such a line without a word.
    if (strict) {
      plan.reply = error_line(k_null, k_parse_error, "Parse error: the line is not one JSON value");
    }
    return;
  }
  if (parsed->too_deep) {
    const JsonObject* id = parsed->id_complete ? find_member(parsed->value, "id") : nullptr;
    if (strict) {
      plan.reply = error_line(
          id != nullptr ? *id : k_null, k_parse_error,
          fmt::format("Parse error: values are nested deeper than {} levels", k_max_depth));
      return;
    }
    // 2024-11-05 answers it as it stands: what was left out sat too deep to be
    // any argument a tool reads. Only an id that cannot be written back as it
    // came leaves the line unanswered.
    if (!parsed->id_complete) {
      return;
    }
  }
  if (parsed->value.is_array() && session.version() == ProtocolVersion::v2025_03_26) {
    plan = plan_batch(session, parsed->value);
    return;
  }
  if (parsed->value.is_array() && session.version() == ProtocolVersion::v2025_06_18) {
    plan.reply = error_line(k_null, k_invalid_request,
                            "Invalid Request: protocol version 2025-06-18 has no batches");
    return;
  }
  plan = plan_message(session, parsed->value);
}

}  // namespace

Plan Session::plan(std::string_view line) {
  Plan plan;
  plan.in_order = version() == ProtocolVersion::v2024_11_05;
  const bool in_order = plan.in_order;
  try {
    plan_line(*this, line, plan);
  } catch (...) {
    // Out of memory, most likely: say so, and go on with the next line.
    plan = Plan{};
    try {
      plan.reply =
          error_line(JsonObject(), k_internal_error, "Internal error: " + exception_text());
    } catch (...) {
      plan.reply.reset();
    }
  }
  plan.in_order = in_order;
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
