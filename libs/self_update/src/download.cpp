#include "download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace self_update {

void ByteBuffer::Free::operator()(char* block) const { std::free(block); }

bool ByteBuffer::reserve(std::size_t wanted) {
  if (wanted <= capacity) {
    return true;
  }
  void* grown = std::realloc(data.get(), wanted);
  if (grown == nullptr) {
    return false;
  }
  (void)data.release();
  data.reset(static_cast<char*>(grown));
  capacity = wanted;
  return true;
}

bool ByteBuffer::append(std::string_view bytes) {
  if (bytes.size() > capacity - size &&
      !reserve(std::max({size + bytes.size(), capacity * 2, std::size_t{64 * 1024}}))) {
    return false;
  }
  if (!bytes.empty()) {
    std::memcpy(data.get() + size, bytes.data(), bytes.size());
  }
  size += bytes.size();
  return true;
}

namespace {

struct Reason {
  int status;
  std::string_view phrase;
};

// The reason phrases of the HTTP status codes that have one.
constexpr Reason k_reasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::string_view standard_reason(int status) {
  for (const Reason& reason : k_reasons) {
    if (reason.status == status) {
      return reason.phrase;
    }
  }
  return {};
}

}  // namespace

std::string status_text(int status, std::string_view server_reason) {
  std::string_view reason = standard_reason(status);
  if (reason.empty()) {
    reason = server_reason;
  }
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

host_inspect::Result<ByteBuffer> download_release(HttpClient& client, const std::string& url,
                                                  std::uint64_t max_bytes) {
  const std::uint64_t megabytes = max_bytes / (1024 * 1024);
  ByteBuffer body;
  std::string refusal;
  ResponseHandler handler;
  handler.on_head = [&](const ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      refusal = "Update server returned HTTP error: " + status_text(head.status, head.reason);
      return false;
    }
    if (head.content_length && *head.content_length > max_bytes) {
      refusal = fmt::format("Update payload exceeds maximum allowed limit ({} MB)", megabytes);
      return false;
    }
    if (head.content_length && !body.reserve(static_cast<std::size_t>(*head.content_length))) {
      refusal = "Not enough memory to hold the update download";
      return false;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    if (body.size + chunk.size() > max_bytes) {
      refusal = fmt::format(
          "Update binary download exceeded {} MB safety threshold. Download aborted.", megabytes);
      return false;
    }
    if (!body.append(chunk)) {
      refusal = "Not enough memory to hold the update download";
      return false;
    }
    return true;
  };
  TRY_ASSIGN(const Transfer transfer, http_get(client, url, handler));
  const auto with_reason = [&](std::string message) {
    return transfer.reason.empty() ? message : message + ": " + transfer.reason;
  };
  switch (transfer.end) {
    case TransferEnd::complete:
      return body;
    case TransferEnd::stopped:
      return host_inspect::fail(refusal);
    case TransferEnd::no_response:
      return host_inspect::fail(with_reason("Failed to send update download request"));
    case TransferEnd::body_failed:
      break;
  }
  return host_inspect::fail(with_reason("Error reading response chunk"));
}

std::string time_limit_reason(std::chrono::seconds limit) {
  return fmt::format("the time limit of {} s passed", limit.count());
}

}  // namespace self_update
