#include "mcp/server.hpp"

#include "host_inspect/json.hpp"
#include "host_inspect/process.hpp"
#include "host_inspect/text.hpp"
#include "mcp/stdio.hpp"
#include "mcp/tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace studio::mcp {

namespace {

using host_inspect::find_member;
using host_inspect::JsonObject;

constexpr std::string_view k_server_name = "velarion-container-studio";
constexpr std::string_view k_server_version = VELARION_VERSION;

// Values nested deeper than this are not built: the JSON library copies and
// writes values recursively, so an id nested a hundred thousand levels deep
// would overflow the stack. Such a line is still read to its end.
constexpr int k_max_depth = 128;

// How many tool calls run side by side under the newer protocol versions.
constexpr std::size_t k_tool_threads = 4;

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

// A line read as one JSON value.
struct Parsed {
  JsonObject value;
  bool too_deep = false;    // parts nested deeper than k_max_depth were left out
  bool id_complete = true;  // the top-level "id" was not among them
};

// The line as one JSON value, with nothing but space, tab, carriage return
// and line feed around it; nothing when it is not one. A NUL byte never
// belongs to JSON text (the library's reader would stop at it and take what
// came before as the whole line).
std::optional<Parsed> parse_line(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  Parsed parsed;
  if (!nested_too_deep(line)) {
    parsed.value = JsonObject::parse(line.begin(), line.end(), nullptr, false);
  } else {
    parsed.too_deep = true;
    bool in_id = false;
    parsed.value = JsonObject::parse(
        line.begin(), line.end(),
        [&](int depth, JsonObject::parse_event_t event, JsonObject& value) {
          if (depth == 1 && event == JsonObject::parse_event_t::key) {
            in_id = value == "id";
            if (in_id) {
              parsed.id_complete = true;  // the last "id" is the one used
            }
          }
          if ((event == JsonObject::parse_event_t::object_start ||
               event == JsonObject::parse_event_t::array_start) &&
              depth >= k_max_depth) {
            if (in_id) {
              parsed.id_complete = false;
            }
            return false;
          }
          return true;
        },
        false);
  }
  if (parsed.value.is_discarded()) {
    return std::nullopt;
  }
  return parsed;
}

// The reply object written compactly, members in key order: "error" or
// "result" around "id" and "jsonrpc", exactly as the JSON writer lays out
// the object, with the result's text already written. Room is left for the
// line feed that ends it.
std::string result_line(const JsonObject& id, std::string_view result) {
  const std::string id_text = host_inspect::write_compact(id);
  std::string line;
  line.reserve(result.size() + id_text.size() + 40);
  line += R"({"id":)";
  line += id_text;
  line += R"(,"jsonrpc":"2.0","result":)";
  line += result;
  line += "}";
  return line;
}

std::string reply_line(const JsonObject& id, const tl::expected<std::string, RpcError>& outcome) {
  if (outcome) {
    return result_line(id, *outcome);
  }
  JsonObject error = JsonObject::object();
  error["code"] = outcome.error().code;
  error["message"] = outcome.error().message;
  return R"({"error":)" + host_inspect::write_compact(error) + R"(,"id":)" +
         host_inspect::write_compact(id) + R"(,"jsonrpc":"2.0"})";
}

std::string error_line(const JsonObject& id, int code, std::string message) {
  return reply_line(id, tl::unexpected(RpcError{code, std::move(message)}));
}

// What an exception that reached the server says.
std::string exception_text() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unexpected failure";
  }
}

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

JsonObject handshake(ProtocolVersion version) {
  JsonObject capabilities = JsonObject::object();
  capabilities["tools"] = JsonObject::object();
  JsonObject server_info = JsonObject::object();
  server_info["name"] = k_server_name;
  server_info["version"] = k_server_version;
  JsonObject result = JsonObject::object();
  result["capabilities"] = std::move(capabilities);
  result["protocolVersion"] = version_name(version);
  result["serverInfo"] = std::move(server_info);
  return result;
}

constexpr std::size_t k_versions = 3;

// The results of "initialize" and "tools/list" depend only on what is
// offered, so each is written once.
const std::string& handshake_text(ProtocolVersion version) {
  static const auto texts = [] {
    std::array<std::string, k_versions> all;
    for (std::size_t v = 0; v < k_versions; ++v) {
      all[v] = host_inspect::write_compact(handshake(static_cast<ProtocolVersion>(v)));
    }
    return all;
  }();
  return texts[static_cast<std::size_t>(version)];
}
const std::string& tools_text(const Offer& offer) {
  static const auto texts = [] {
    std::array<std::string, 2 * k_versions> all;
    for (std::size_t v = 0; v < k_versions; ++v) {
      for (const bool read_only : {false, true}) {
        const Offer each{static_cast<ProtocolVersion>(v), read_only};
        all[2 * v + read_only] =
            host_inspect::write_compact(JsonObject{{"tools", list_tools(each)}});
      }
    }
    return all;
  }();
  return texts[2 * static_cast<std::size_t>(offer.version) + offer.read_only];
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
    plan.reply = result_line(*id, handshake_text(session.version()));
  } else if (name == "ping") {
    plan.reply = result_line(*id, "{}");
  } else if (name == "tools/list") {
    plan.reply = result_line(*id, tools_text(session.m_offer));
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
    return "[" + fmt::format("{}", fmt::join(replies, ",")) + "]";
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
  if (blank(line)) {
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

// ---- The loop --------------------------------------------------------------

// A line's plan on its way through the server.
struct Job {
  Plan plan;
  host_inspect::CancelFlag flag;
  bool cancelled = false;  // its reply is not wanted any more
};
using JobPtr = std::shared_ptr<Job>;

// The reader, the threads that run tools, and what they share. Replies of
// lines read under 2024-11-05 go through one queue in order; those of newer
// versions are written as they are ready.
struct Loop {
  explicit Loop(const WriteReply& write) : m_write(write) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() { stop(); }

  // Writes one reply and its line feed; false once any write has failed.
  bool emit(std::string reply) {
    reply.push_back('\n');
    std::lock_guard lock(m_write_mutex);
    if (m_write_error) {
      return false;
    }
    if (auto written = m_write(reply); !written) {
      m_write_error = written.error();
      return false;
    }
    return true;
  }

  std::optional<host_inspect::Error> write_error() {
    std::lock_guard lock(m_write_mutex);
    return m_write_error;
  }

  void run_job(const JobPtr& job) {
    std::optional<std::string> reply = job->plan.reply;
    if (job->plan.work) {
      const host_inspect::CancelScope scope(job->flag);
      reply = job->plan.work();
    }
    {
      std::lock_guard lock(m_mutex);
      if (job->cancelled) {
        return;
      }
    }
    if (reply) {
      emit(std::move(*reply));
    }
  }

  void work(std::deque<JobPtr>& queue) {
    for (;;) {
      JobPtr job;
      bool skipped = false;
      {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_stopping || !queue.empty(); });
        if (queue.empty()) {
          return;
        }
        job = queue.front();
        queue.pop_front();
        skipped = job->cancelled;
        if (!skipped) {
          m_running.push_back(job);
        }
      }
      if (skipped) {
        m_changed.notify_all();  // drain() may wait for this queue to empty
        continue;
      }
      run_job(job);
      {
        std::lock_guard lock(m_mutex);
        m_running.erase(std::find(m_running.begin(), m_running.end(), job));
      }
      m_changed.notify_all();
    }
  }

  // Starts `count` threads on `queue` once; false when none could start.
  bool start(std::vector<std::thread>& threads, std::deque<JobPtr>& queue, std::size_t count) {
    try {
      while (threads.size() < count) {
        threads.emplace_back([this, &queue] { work(queue); });
      }
    } catch (const std::system_error&) {
    }
    return !threads.empty();
  }

  void submit(Plan plan) {
    const bool in_order = plan.in_order;
    if (!plan.work && !in_order) {
      emit(std::move(*plan.reply));
      return;
    }
    std::unique_lock lock(m_mutex);
    if (!plan.work && m_in_order.empty() && !busy_in_order()) {
      lock.unlock();
      emit(std::move(*plan.reply));
      return;
    }
    auto job = std::make_shared<Job>();
    job->plan = std::move(plan);
    auto& queue = in_order ? m_in_order : m_any_order;
    queue.push_back(job);
    if (!(in_order ? start(m_in_order_threads, m_in_order, 1)
                   : start(m_threads, m_any_order, k_tool_threads))) {
      queue.pop_back();
      lock.unlock();
      run_job(job);  // no thread to spare: run it here
      return;
    }
    lock.unlock();
    m_wake.notify_all();
  }

  // Whether the in-order thread is running a job (m_mutex held).
  bool busy_in_order() const {
    return std::any_of(m_running.begin(), m_running.end(),
                       [](const JobPtr& job) { return job->plan.in_order; });
  }

  // Ends the request `id`'s tool (its child, its reply) whether it runs or waits.
  void cancel(const JsonObject& id) {
    std::lock_guard lock(m_mutex);
    for (const JobPtr& job : m_running) {
      if (job->plan.id == id) {
        job->cancelled = true;
        job->flag.requested = true;
      }
    }
    for (auto* queue : {&m_in_order, &m_any_order}) {
      for (const JobPtr& job : *queue) {
        if (job->plan.id == id) {
          job->cancelled = true;
        }
      }
    }
  }

  // Waits until every job has been run and its reply written (or a write
  // failed).
  void drain() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] {
      return (m_in_order.empty() && m_any_order.empty() && m_running.empty()) || write_failed();
    });
  }

  bool write_failed() {
    std::lock_guard lock(m_write_mutex);
    return m_write_error.has_value();
  }

  // Drops the jobs not begun, ends the children of those running, and waits
  // for the threads to end.
  void stop() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
      m_in_order.clear();
      m_any_order.clear();
      for (const JobPtr& job : m_running) {
        job->cancelled = true;
        job->flag.requested = true;
      }
    }
    m_wake.notify_all();
    for (auto* threads : {&m_in_order_threads, &m_threads}) {
      for (std::thread& thread : *threads) {
        thread.join();
      }
      threads->clear();
    }
  }

  const WriteReply& m_write;
  std::mutex m_write_mutex;
  std::optional<host_inspect::Error> m_write_error;

  std::mutex m_mutex;
  std::condition_variable m_wake;     // a job was queued, or the loop stops
  std::condition_variable m_changed;  // a job ended
  std::deque<JobPtr> m_in_order;
  std::deque<JobPtr> m_any_order;
  std::vector<JobPtr> m_running;
  bool m_stopping = false;
  std::vector<std::thread> m_in_order_threads;
  std::vector<std::thread> m_threads;
};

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

host_inspect::Result<void> serve_lines(LineReader::Read read, const WriteReply& write,
                                       ServerOptions options) {
  Session session(options);
  Loop loop(write);
  LineReader reader(std::move(read));
  std::optional<std::string> read_failure;
  for (;;) {
    auto line = reader.next_line();
    if (!line) {
      read_failure = "Stdin read error: " + line.error().message;
      break;
    }
    if (!*line) {
      break;
    }
    // The line's ending was ASCII, so checking what is left suffices.
    if (!valid_utf8(**line)) {
      read_failure = "Stdin read error: stream did not contain valid UTF-8";
      break;
    }
    Plan plan = session.plan(**line);
    if (plan.cancel) {
      loop.cancel(*plan.cancel);
    }
    if (plan.reply || plan.work) {
      loop.submit(std::move(plan));
    }
    if (loop.write_failed()) {
      break;
    }
  }
  // At the end of input, a 2024-11-05 connection gets every reply it asked
  // for, in order, as a pipe of requests expects; a client of a newer
  // version closes the server's input to shut it down, and is not kept
  // waiting for the tools still running.
  if (session.version() == ProtocolVersion::v2024_11_05) {
    loop.drain();
  }
  loop.stop();
  if (auto failed = loop.write_error()) {
    return host_inspect::fail("Stdout write error: " + failed->message);
  }
  if (read_failure) {
    return host_inspect::fail(*read_failure);
  }
  return {};
}

host_inspect::Result<void> run_mcp_server(ServerOptions options) {
  prepare_stdio();
  return serve_lines(read_stdin, write_stdout, options);
}

}  // namespace studio::mcp
