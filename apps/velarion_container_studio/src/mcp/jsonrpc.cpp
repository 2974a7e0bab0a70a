#include "mcp/jsonrpc.hpp"

#include "host_inspect/text.hpp"

#include <cstdint>
#include <exception>
#include <new>

namespace studio::mcp {

namespace {

using host_inspect::JsonObject;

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

}  // namespace

bool blank_line(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string_view::npos) {
    return true;
  }
  if (static_cast<std::uint8_t>(line[first]) < 0x80) {
    return false;
  }
  return host_inspect::split_whitespace(line).empty();
}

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

// A NUL byte never belongs to JSON text (the library's reader would stop at
// it and take what came before as the whole line).
std::optional<ParsedLine> parse_line(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  ParsedLine parsed;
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

namespace {

std::size_t skip_space(std::string_view json, std::size_t at) {
  while (at < json.size() &&
         (json[at] == ' ' || json[at] == '\t' || json[at] == '\r' || json[at] == '\n')) {
    ++at;
  }
  return at;
}

// The end of the string whose opening quote is at `at`.
std::size_t skip_string(std::string_view json, std::size_t at) {
  for (++at; at < json.size() && json[at] != '"'; ++at) {
    if (json[at] == '\\') {
      ++at;
    }
  }
  return at + 1;
}

// The end of the value that starts at `at`. Brackets are counted, not
// followed, so that any depth costs no stack.
std::size_t skip_value(std::string_view json, std::size_t at) {
  if (at >= json.size()) {
    return at;
  }
  if (json[at] == '"') {
    return skip_string(json, at);
  }
  if (json[at] == '{' || json[at] == '[') {
    std::size_t depth = 0;
    for (; at < json.size(); ++at) {
      const char c = json[at];
      if (c == '"') {
        at = skip_string(json, at) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return at + 1;
      }
    }
    return at;
  }
  while (at < json.size() &&
         std::string_view(",]} \t\r\n").find(json[at]) == std::string_view::npos) {
    ++at;
  }
  return at;
}

// The value of the last member `key` of the object at the start of `json`.
std::optional<std::string_view> member_text(std::string_view json, std::string_view key) {
  std::size_t at = skip_space(json, 0);
  if (at >= json.size() || json[at] != '{') {
    return std::nullopt;
  }
  std::optional<std::string_view> found;
  at = skip_space(json, at + 1);
  while (at < json.size() && json[at] == '"') {
    const std::size_t key_end = skip_string(json, at);
    std::string_view name = json.substr(at + 1, key_end - at - 2);
    std::string decoded;
    if (name.find('\\') != std::string_view::npos) {
      // An escaped name ("i\u0064") is the name it spells.
      decoded = host_inspect::JsonObject::parse(json.substr(at, key_end - at)).get<std::string>();
      name = decoded;
    }
    at = skip_space(json, skip_space(json, key_end) + 1);  // past the colon
    const std::size_t value_end = skip_value(json, at);
    if (name == key) {
      found = json.substr(at, value_end - at);
    }
    at = skip_space(json, value_end);
    if (at < json.size() && json[at] == ',') {
      at = skip_space(json, at + 1);
    }
  }
  return found;
}

// Whether `text` is an integer as JSON writes one: no fraction, no exponent.
bool integer_text(std::string_view text) {
  if (!text.empty() && text.front() == '-') {
    text.remove_prefix(1);
  }
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> raw_value(std::string_view json,
                                          std::initializer_list<std::string_view> path) {
  std::optional<std::string_view> value = json;
  for (const std::string_view key : path) {
    value = member_text(*value, key);
    if (!value) {
      break;
    }
  }
  return value;
}

std::optional<IdText> read_id(const JsonObject& id, std::optional<std::string_view> line,
                              std::initializer_list<std::string_view> path) {
  if (id.is_string()) {
    return host_inspect::write_compact(id);
  }
  if (!id.is_number()) {
    return std::nullopt;
  }
  // An integer beyond 64 bits reaches the parsed value as a float: the
  // line's own digits are the id.
  if (line) {
    const auto raw = raw_value(*line, path);
    return raw && integer_text(*raw) ? std::optional<IdText>(*raw) : std::nullopt;
  }
  return id.is_number_float() ? std::nullopt
                              : std::optional<IdText>(host_inspect::write_compact(id));
}

// "error" or "result" around "id" and "jsonrpc", exactly as the JSON writer
// lays out the object, with the result's text already written. Room is left
// for the line feed that ends it.
std::string result_line(std::string_view id, std::string_view result) {
  std::string line;
  line.reserve(result.size() + id.size() + 40);
  line += "{";
  if (!id.empty()) {
    line += R"("id":)";
    line += id;
    line += ",";
  }
  line += R"("jsonrpc":"2.0","result":)";
  line += result;
  line += "}";
  return line;
}

std::string reply_line(std::string_view id, const tl::expected<std::string, RpcError>& outcome) {
  if (outcome) {
    return result_line(id, *outcome);
  }
  return error_line(id, outcome.error());
}

std::string error_line(std::string_view id, RpcError error) {
  JsonObject object = JsonObject::object();
  object["code"] = error.code;
  object["message"] = std::move(error.message);
  if (error.data) {
    object["data"] = std::move(*error.data);
  }
  std::string line = R"({"error":)" + host_inspect::write_compact(object) + ",";
  if (!id.empty()) {
    line += R"("id":)";
    line += id;
    line += ",";
  }
  line += R"("jsonrpc":"2.0"})";
  return line;
}

std::string error_line(std::string_view id, int code, std::string message) {
  return error_line(id, RpcError{code, std::move(message), std::nullopt});
}

std::string notification_line(std::string_view method, std::string_view params) {
  return R"({"jsonrpc":"2.0","method":)" + host_inspect::write_compact(JsonObject(method)) +
         R"(,"params":)" + std::string(params) + "}";
}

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

}  // namespace studio::mcp
