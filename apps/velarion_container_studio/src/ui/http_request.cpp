#include "ui/http_request.hpp"

#include "host_inspect/text.hpp"

#include <cstdint>

namespace studio::ui {

namespace {

using host_inspect::equals_ignoring_ascii_case;

constexpr std::string_view k_blank_line = "\r\n\r\n";

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The header lines of `head` (the text after the request line), each without
// its line feed and one carriage return before it, up to the first empty line.
template <typename Visit>
void for_each_header_line(std::string_view head, Visit visit) {
  std::size_t start = head.find('\n');
  while (start != std::string_view::npos) {
    ++start;
    const std::size_t end = head.find('\n', start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.empty()) {
      return;
    }
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      visit(line.substr(0, colon), trim_blanks(line.substr(colon + 1)));
    }
    start = end;
  }
}

}  // namespace

bool request_complete(std::string_view received) {
  const std::size_t crlf = received.find(k_blank_line);
  const std::size_t lf = received.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) {
    return false;
  }
  const std::size_t head_end = crlf < lf ? crlf + k_blank_line.size() : lf + 2;
  std::uint64_t body_length = 0;
  bool seen = false;
  for_each_header_line(received.substr(0, head_end), [&](auto name, auto value) {
    if (!seen && equals_ignoring_ascii_case(name, "Content-Length")) {
      seen = true;
      body_length = host_inspect::parse_unsigned<std::uint64_t>(value).value_or(0);
    }
  });
  return received.size() - head_end >= body_length;
}

std::optional<HttpRequest> parse_request(std::string_view bytes) {
  const std::string text = host_inspect::decode_utf8_lossy(bytes);
  const std::string_view all = text;
  const std::size_t blank = all.find(k_blank_line);
  const std::string_view head = all.substr(0, blank);
  std::string_view request_line = head.substr(0, head.find('\n'));
  if (request_line.size() < head.size() && request_line.ends_with('\r')) {
    request_line.remove_suffix(1);
  }
  const auto words = host_inspect::split_whitespace(request_line);
  if (words.size() < 2) {
    return std::nullopt;
  }
  HttpRequest request;
  request.method = words[0];
  request.path = words[1];
  if (blank != std::string_view::npos) {
    request.body = all.substr(blank + k_blank_line.size());
  }
  for_each_header_line(head, [&](auto name, auto value) {
    request.headers.push_back(HttpHeader{std::string(name), std::string(value)});
  });
  return request;
}

std::vector<std::string_view> header_values(const HttpRequest& request, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& header : request.headers) {
    if (equals_ignoring_ascii_case(header.name, name)) {
      values.push_back(header.value);
    }
  }
  return values;
}

}  // namespace studio::ui
