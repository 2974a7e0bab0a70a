// The download seam on WinHTTP, with the system's certificate store and proxy
// settings. Redirects are not followed, as libcurl does not follow them: a
// loopback URL stays on the loopback.
#include "http_client.hpp"
#include "platform_win32.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <winhttp.h>

namespace self_update {

struct HttpClient {
  HINTERNET session = nullptr;
  std::chrono::seconds time_limit;
};

void HttpClientDeleter::operator()(HttpClient* client) const {
  if (client->session != nullptr) {
    WinHttpCloseHandle(client->session);
  }
  delete client;
}

namespace {

// One WinHTTP handle, closed with its owner.
struct Handle {
  HINTERNET value = nullptr;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  explicit Handle(HINTERNET handle) : value(handle) {}
  ~Handle() {
    if (value != nullptr) {
      WinHttpCloseHandle(value);
    }
  }
};

// Closes a request at its deadline, in whatever phase it is: WinHTTP's own
// time limits count each of resolve, connect, send and receive afresh, so
// that a server answering a byte at a time would hold the download for ever.
// A closed request fails its pending call. Closes it at the latest with its
// owner.
class RequestDeadline {
 public:
  RequestDeadline(HINTERNET request, std::chrono::steady_clock::time_point deadline)
      : m_request(request), m_thread([this, deadline] { watch(deadline); }) {}
  RequestDeadline(const RequestDeadline&) = delete;
  RequestDeadline& operator=(const RequestDeadline&) = delete;
  ~RequestDeadline() {
    {
      const std::lock_guard lock(m_mutex);
      m_done = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }

 private:
  void watch(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    m_wake.wait_until(lock, deadline, [this] { return m_done; });
    WinHttpCloseHandle(m_request);
  }

  HINTERNET m_request;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_done = false;
  std::thread m_thread;
};

// A header of the response as text; nothing when the response has none.
std::optional<std::wstring> header_text(HINTERNET request, DWORD which) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &bytes, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return std::nullopt;
  }
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &bytes,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  text.resize(bytes / sizeof(wchar_t));
  return text;
}

std::optional<std::uint64_t> decimal(std::wstring_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9' || value > (UINT64_MAX - 9) / 10) {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  return value;
}

}  // namespace

host_inspect::Result<HttpClientPtr> make_http_client(std::chrono::seconds time_limit) {
  HttpClientPtr client(new HttpClient{nullptr, time_limit});
  client->session = WinHttpOpen(L"velarion-container", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (client->session == nullptr) {
    return host_inspect::fail_last_error("WinHttpOpen");
  }
  const int limit_ms =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(time_limit).count());
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetTimeouts(client->session, limit_ms, limit_ms, limit_ms, limit_ms) ||
      !WinHttpSetOption(client->session, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) {
    return host_inspect::fail("WinHTTP could not be set up: " +
                              host_inspect::windows_error_message(GetLastError()));
  }
  return client;
}

host_inspect::Result<TransferEnd> http_get(HttpClient& client, const std::string& url,
                                           const ResponseHandler& handler) {
  const auto deadline = std::chrono::steady_clock::now() + client.time_limit;
  const std::wstring wide_url = host_inspect::wide_from_utf8(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts)) {
    return TransferEnd::no_response;
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) {
    target = L"/";
  }
  const Handle connection(WinHttpConnect(client.session, host.c_str(), parts.nPort, 0));
  if (connection.value == nullptr) {
    return TransferEnd::no_response;
  }
  const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  const HINTERNET request =
      WinHttpOpenRequest(connection.value, L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES, secure);
  if (request == nullptr) {
    return TransferEnd::no_response;
  }
  // Owns the request handle from here on.
  const RequestDeadline request_deadline(request, deadline);
  const int phase_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                            std::chrono::steady_clock::now())
          .count(),
      1));
  if (!WinHttpSetTimeouts(request, phase_ms, phase_ms, phase_ms, phase_ms) ||
      !WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                          0) ||
      !WinHttpReceiveResponse(request, nullptr)) {
    return TransferEnd::no_response;
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return TransferEnd::no_response;
  }
  ResponseHead head;
  head.status = static_cast<int>(status);
  if (const auto reason = header_text(request, WINHTTP_QUERY_STATUS_TEXT)) {
    head.reason = host_inspect::utf8_from_wide(*reason);
  }
  if (const auto length = header_text(request, WINHTTP_QUERY_CONTENT_LENGTH)) {
    head.content_length = decimal(*length);
  }
  if (!handler.on_head(head)) {
    return TransferEnd::stopped;
  }
  std::string buffer(256 * 1024, '\0');
  std::uint64_t received = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return TransferEnd::body_failed;
    }
    DWORD left_ms = static_cast<DWORD>(left.count());
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &left_ms, sizeof left_ms);
    DWORD read = 0;
    if (!WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
      return TransferEnd::body_failed;
    }
    if (read == 0) {
      // WinHTTP ends a body cut short like a whole one; its length tells them apart.
      const bool whole = !head.content_length || received == *head.content_length;
      return whole ? TransferEnd::complete : TransferEnd::body_failed;
    }
    received += read;
    if (!handler.on_chunk(std::string_view(buffer.data(), read))) {
      return TransferEnd::stopped;
    }
  }
}

}  // namespace self_update
