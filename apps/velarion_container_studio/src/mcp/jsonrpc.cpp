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

// "error" or "result" around "id" and "jsonrpc", exactly as the JSON writer
// lays out the object, with the result's text already written. Room is left
// for the line feed that ends it.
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
