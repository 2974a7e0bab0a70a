// The download seam on libcurl, loaded at the first download. Trusted
// certificates are the system's, or those that SSL_CERT_FILE and SSL_CERT_DIR
// name, as for OpenSSL's own tools.
// CURLOPT_PROTOCOLS stays for libcurl older than 7.85.
#define CURL_DISABLE_DEPRECATION
#include "curl_library.hpp"
#include "http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>

namespace self_update {

struct HttpClient {
  std::chrono::seconds time_limit;
};

void HttpClientDeleter::operator()(HttpClient* client) const { delete client; }

namespace {

// Receives more than curl's default 16 KiB at a time: fewer calls for a
// release of many megabytes.
constexpr long k_receive_buffer_bytes = 512 * 1024;

struct CurlTransfer {
  const CurlLibrary* lib = nullptr;
  CURL* curl = nullptr;
  const ResponseHandler* handler = nullptr;
  std::string reason;
  bool head_seen = false;
  bool stopped = false;
};

// The text after the status code on a status line ("HTTP/1.1 404 Not Found").
std::string reason_of(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t second = line.find(' ', first + 1);
  return second == std::string_view::npos ? std::string() : std::string(line.substr(second + 1));
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<CurlTransfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer.reason = reason_of(line);
    return line.size();
  }
  if (line != "\r\n" && line != "\n") {
    return line.size();
  }
  long status = 0;
  transfer.lib->easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) {
    return line.size();  // an interim response; the final one follows
  }
  curl_off_t length = -1;
  transfer.lib->easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  ResponseHead head;
  head.status = static_cast<int>(status);
  head.reason = transfer.reason;
  if (length >= 0) {
    head.content_length = static_cast<std::uint64_t>(length);
  }
  transfer.head_seen = true;
  if (!transfer.handler->on_head(head)) {
    transfer.stopped = true;
    return 0;
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<CurlTransfer*>(user);
  if (!transfer.head_seen) {
    return 0;
  }
  if (!transfer.handler->on_chunk(std::string_view(data, size * count))) {
    transfer.stopped = true;
    return 0;
  }
  return size * count;
}

// Why a transfer failed: the time limit; for a connection that could not be
// made, libcurl's name for that; otherwise its own detailed text (a TLS
// failure names the certificate problem).
std::string failure_reason(const CurlLibrary& lib, CURLcode code, const char* detail,
                           std::chrono::seconds time_limit) {
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return time_limit_reason(time_limit);
  }
  // Their detailed texts carry the milliseconds the attempt took.
  const bool connecting = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                          code == CURLE_COULDNT_RESOLVE_PROXY;
  if (connecting || *detail == '\0') {
    return lib.easy_strerror(code);
  }
  return detail;
}

}  // namespace

host_inspect::Result<HttpClientPtr> make_http_client(std::chrono::seconds time_limit) {
  return HttpClientPtr(new HttpClient{time_limit});
}

host_inspect::Result<Transfer> http_get(HttpClient& client, const std::string& url,
                                        const ResponseHandler& handler) {
  TRY_ASSIGN(const CurlLibrary* const lib, load_curl());
  CURL* curl = lib->easy_init();
  if (curl == nullptr) {
    return Transfer{TransferEnd::no_response, "libcurl could not start a transfer"};
  }
  CurlTransfer transfer;
  transfer.lib = lib;
  transfer.curl = curl;
  transfer.handler = &handler;
  // In the `long` that curl's option takes.
  const auto limit_ms =
      std::chrono::duration_cast<std::chrono::duration<long, std::milli>>(client.time_limit);
  // Every option must hold: a download without its time limit or its
  // callbacks is no download to make.
  std::string refused;
  const auto check = [&](CURLcode code, const char* name) {
    if (code != CURLE_OK && refused.empty()) {
      refused = fmt::format("libcurl refused the option {}: {}", name, lib->easy_strerror(code));
    }
  };
  const auto set = [&](CURLoption option, const char* name, auto value) {
    check(lib->easy_setopt(curl, option, value), name);
  };
  char error_text[CURL_ERROR_SIZE] = {};
  set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", error_text);
  set(CURLOPT_URL, "CURLOPT_URL", url.c_str());
  // Plain HTTP goes to this machine only: straight there, whatever proxy
  // the environment names (http_proxy, ALL_PROXY). HTTPS keeps them.
  if (url.starts_with("http://")) {
    set(CURLOPT_NOPROXY, "CURLOPT_NOPROXY", "*");
  }
  set(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L);
  // libcurl before 7.85 knows only the older, numeric form of the option.
  if (const CURLcode code = lib->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
      code == CURLE_UNKNOWN_OPTION) {
    set(CURLOPT_PROTOCOLS, "CURLOPT_PROTOCOLS",
        static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  } else {
    check(code, "CURLOPT_PROTOCOLS_STR");
  }
  set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
  set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", limit_ms.count());
  set(CURLOPT_BUFFERSIZE, "CURLOPT_BUFFERSIZE", k_receive_buffer_bytes);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, "CURLOPT_SUPPRESS_CONNECT_HEADERS", 1L);
  set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", on_header);
  set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", &transfer);
  set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", on_body);
  set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &transfer);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    set(CURLOPT_CAINFO, "CURLOPT_CAINFO", file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    set(CURLOPT_CAPATH, "CURLOPT_CAPATH", dir);
  }
  if (!refused.empty()) {
    lib->easy_cleanup(curl);
    return host_inspect::fail(refused);
  }
  const CURLcode result = lib->easy_perform(curl);
  lib->easy_cleanup(curl);
  if (transfer.stopped) {
    return Transfer{TransferEnd::stopped, {}};
  }
  const TransferEnd end = !transfer.head_seen  ? TransferEnd::no_response
                          : result == CURLE_OK ? TransferEnd::complete
                                               : TransferEnd::body_failed;
  if (result == CURLE_OK) {
    return Transfer{end, {}};
  }
  return Transfer{end, failure_reason(*lib, result, error_text, client.time_limit)};
}

}  // namespace self_update
