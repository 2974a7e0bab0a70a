/*
 * Decides when a request has fully arrived and then takes it apart. scan_request keeps no state
 * and starts from the first byte at each call, so it can be given a growing buffer. parse_request
 * cuts the bytes at the head size and body length that the scan found, and reads an unfinished or
 * refused request as far as it goes. Sizes are measured on the raw bytes, before UTF-8 decoding,
 * because replacement characters change the length.
 */
#include "http/request.hpp"

#include "host_inspect/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace studio::http {

namespace {

using host_inspect::equals_ignoring_ascii_case;

constexpr std::string_view k_bad_request = "400 Bad Request";

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// One line of `text` from `start`: its text without the line feed and one
// carriage return before it, and where the next line starts; nothing when the
// line has not ended yet.
struct Line {
  std::string_view text;
  std::size_t next = 0;
};

// From 0, "a\r\nb" gives the text "a" and the next start 3. The text is a view into the input.
// Only one carriage return is taken off, so a second one stays in the line for malformed_field to
// refuse.
std::optional<Line> line_at(std::string_view text, std::size_t start) {
  const std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view line = text.substr(start, end - start);
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  return Line{line, end + 1};
}

// The head size stays 0, so parse_request takes no body from a refused request. `status` is stored
// as a view and must outlive the scan; the callers pass constants.
RequestScan refused(std::string_view status, std::string reason) {
  RequestScan scan;
  scan.state = RequestScan::State::refused;
  scan.status = status;
  scan.reason = std::move(reason);
  return scan;
}

// Compares ASCII ranges by hand because the library's character classes depend on the locale.
bool is_token_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
         (byte >= 'A' && byte <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Why a header line cannot be read as one field, or nothing.
std::optional<std::string> malformed_field(std::string_view line) {
  // The line must not be empty, as front() needs a character; scan_request stops at the empty line
  // before it would call this.
  if (line.front() == ' ' || line.front() == '\t') {
    return "A header line is folded onto the line before it";
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return "A header line has no colon";
  }
  const std::string_view name = line.substr(0, colon);
  if (name.empty()) {
    return "A header line has no name before its colon";
  }
  // Tested before the token rule, which would refuse the same name, so that the reply can say what
  // is wrong and quote the name.
  if (name.find_first_of(" \t") != std::string_view::npos) {
    return fmt::format("The header name \"{}\" has white space before its colon",
                       host_inspect::decode_utf8_lossy(trim_blanks(name)));
  }
  // A name is a token (RFC 9110): no control byte, no separator, nothing beyond ASCII.
  if (!std::all_of(name.begin(), name.end(), is_token_char)) {
    return "A header name holds a byte that no header name may hold (a control byte, a "
           "separator or a byte beyond ASCII)";
  }
  // A value may hold any byte but the control bytes (tab aside): a NUL, a
  // carriage return inside a line or an escape byte is refused, never passed on.
  const std::string_view value = line.substr(colon + 1);
  if (std::any_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, a byte from 0x80 up would be negative and count as a control byte
        // without this cast.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
      })) {
    return fmt::format("The value of the header \"{}\" holds a control byte",
                       host_inspect::decode_utf8_lossy(name));
  }
  return std::nullopt;
}

// Calls `visit(name, value)` for each header line of the head that starts at
// `start` (after the request line), up to the first empty line or the end of
// what is there; lines without a colon are skipped.
template <typename Visit>
void for_each_header_line(std::string_view text, std::size_t start, Visit visit) {
  while (start < text.size()) {
    auto line = line_at(text, start);
    // A last line that has no line feed yet is still visited, so a request cut short keeps the
    // headers that came.
    const std::string_view content = line ? line->text : text.substr(start);
    if (content.empty()) {
      return;
    }
    if (const auto colon = content.find(':'); colon != std::string_view::npos) {
      visit(content.substr(0, colon), trim_blanks(content.substr(colon + 1)));
    }
    if (!line) {
      return;
    }
    start = line->next;
  }
}

}  // namespace

RequestScan scan_request(std::string_view received) {
  const auto too_large = [] {
    return refused("431 Request Header Fields Too Large",
                   fmt::format("The request head is larger than {} bytes", k_head_limit));
  };
  auto request_line = line_at(received, 0);
  if (!request_line) {
    // Without this limit a line that never ends would have the caller read on forever.
    return received.size() > k_head_limit ? too_large() : RequestScan{};
  }
  std::optional<std::uint64_t> length;
  bool chunked = false;
  std::optional<std::string_view> expectation;
  std::size_t start = request_line->next;
  for (;;) {
    auto line = line_at(received, start);
    if (!line) {
      return received.size() > k_head_limit ? too_large() : RequestScan{};
    }
    // `next` counts every byte through this line's feed, so a head of exactly 32768 bytes passes
    // and one of 32769 is refused, even when head and body arrive together.
    if (line->next > k_head_limit) {
      return too_large();
    }
    start = line->next;
    if (line->text.empty()) {
      break;
    }
    if (auto reason = malformed_field(line->text)) {
      return refused(k_bad_request, std::move(*reason));
    }
    const std::size_t colon = line->text.find(':');
    const std::string_view name = line->text.substr(0, colon);
    const std::string_view value = trim_blanks(line->text.substr(colon + 1));
    if (equals_ignoring_ascii_case(name, "Content-Length")) {
      // Only digits reach the number parser, so "+5" and "5, 5" are refused here.
      const auto number = value.find_first_not_of("0123456789") == std::string_view::npos
                              ? host_inspect::parse_unsigned<std::uint64_t>(value)
                              : std::nullopt;
      if (!number) {
        return refused(k_bad_request, "The Content-Length is not a number");
      }
      // Repeats of the same number are harmless, but two different ones would leave the end of the
      // body undecided.
      if (length && *length != *number) {
        return refused(k_bad_request, "The Content-Length headers disagree");
      }
      length = number;
    } else if (equals_ignoring_ascii_case(name, "Transfer-Encoding")) {
      chunked = true;
    } else if (equals_ignoring_ascii_case(name, "Expect")) {
      expectation = value;
    }
  }
  // Judged once the whole head is read, so a malformed line anywhere in it gets its 400 first,
  // wherever the Transfer-Encoding stood.
  if (chunked) {
    return refused("501 Not Implemented",
                   "Transfer-Encoding is not supported: send the body with a Content-Length");
  }
  // Goes by the declared length, so an oversized body is refused before it is read.
  if (length && *length > k_body_limit) {
    return refused("413 Content Too Large",
                   fmt::format("The request body is larger than {} bytes", k_body_limit));
  }
  if (expectation && !equals_ignoring_ascii_case(*expectation, "100-continue")) {
    return refused("417 Expectation Failed", "Only the expectation 100-continue is supported");
  }
  RequestScan scan;
  scan.head_size = start;
  scan.body_length = length.value_or(0);
  // `start` never passes the end of `received`, so the subtraction cannot wrap. With a head of 40
  // bytes and a length of 10, 49 bytes are partial and 50 are whole.
  const bool whole = received.size() - start >= scan.body_length;
  scan.state = whole ? RequestScan::State::whole : RequestScan::State::partial;
  // A client whose body is already here is not waiting for "100 Continue".
  scan.expects_continue = expectation.has_value() && !whole;
  return scan;
}

std::optional<HttpRequest> parse_request(std::string_view bytes, const RequestScan& scan) {
  // When the scan found no end of the head, all the bytes are read as head and the body stays
  // empty.
  const bool head_whole = scan.head_size != 0 && scan.head_size <= bytes.size();
  const std::string head =
      host_inspect::decode_utf8_lossy(head_whole ? bytes.substr(0, scan.head_size) : bytes);
  const auto first = line_at(head, 0);
  const std::string_view request_line = first ? first->text : std::string_view(head);
  const auto words = host_inspect::split_whitespace(request_line);
  if (words.size() < 2) {
    return std::nullopt;
  }
  HttpRequest request;
  request.method = words[0];
  request.path = words[1];
  if (head_whole) {
    // Takes what has arrived of the body: 4 bytes when 10 were declared and 4 are here.
    const std::size_t length =
        std::min<std::uint64_t>(scan.body_length, bytes.size() - scan.head_size);
    request.body = host_inspect::decode_utf8_lossy(bytes.substr(scan.head_size, length));
  }
  if (first) {
    // `first->next` is an offset into the decoded head, so the walk must run over `head` and not
    // over `bytes`.
    for_each_header_line(head, first->next, [&](auto name, auto value) {
      request.headers.push_back(HttpHeader{std::string(name), std::string(value)});
    });
  }
  return request;
}

std::optional<HttpRequest> parse_request(std::string_view bytes) {
  return parse_request(bytes, scan_request(bytes));
}

// The views point into `request`, which must outlive them with its headers unchanged.
std::vector<std::string_view> header_values(const HttpRequest& request, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& header : request.headers) {
    if (equals_ignoring_ascii_case(header.name, name)) {
      values.push_back(header.value);
    }
  }
  return values;
}

}  // namespace studio::http
