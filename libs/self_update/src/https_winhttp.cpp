// The download seam on WinHTTP, with the system's certificate store and proxy
// settings. Redirects are not followed, as libcurl does not follow them: a
// loopback URL stays on the loopback.
#include "host_inspect/win32.hpp"
#include "http_client.hpp"

#include <algorithm>
#include <memory>
#include <string>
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

// What WinHTTP's callbacks report on one request, shared with WinHTTP's own
// threads: it lives until WinHTTP closes the request, also when its caller
// gave up on it at the deadline, and so does the buffer the body is read
// into. The caller waits for each call with the time that is left of the
// request's limit: WinHTTP's own limits count each of resolve, connect, send
// and receive afresh (and each read), so that a server answering a byte at a
// time would hold a download for ever.
struct AsyncRequest {
  host_inspect::UniqueHandle completed{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  bool failed = false;
  DWORD bytes = 0;
  std::string buffer = std::string(256 * 1024, '\0');
  AsyncRequest() = default;
  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;
};
using SharedRequest = std::shared_ptr<AsyncRequest>;

void CALLBACK on_status(HINTERNET /*handle*/, DWORD_PTR context, DWORD status, LPVOID info,
                        DWORD length) {
  auto* shared = reinterpret_cast<SharedRequest*>(context);
  if (shared == nullptr) {
    return;
  }
  AsyncRequest& request = **shared;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      SetEvent(request.completed.get());
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      request.bytes = *static_cast<const DWORD*>(info);
      SetEvent(request.completed.get());
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      request.bytes = length;
      SetEvent(request.completed.get());
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      request.failed = true;
      SetEvent(request.completed.get());
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete shared;
      break;
    default:
      break;
  }
}

// Waits for the call under way to complete; false when it failed or the
// deadline came first.
bool completed(AsyncRequest& request, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  const DWORD wait_ms =
      static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  return WaitForSingleObject(request.completed.get(), wait_ms) == WAIT_OBJECT_0 && !request.failed;
}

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
                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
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
  const Handle request(WinHttpOpenRequest(connection.value, L"GET", target.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          secure));
  if (request.value == nullptr) {
    return TransferEnd::no_response;
  }
  const SharedRequest shared = std::make_shared<AsyncRequest>();
  if (!shared->completed) {
    return host_inspect::fail_last_error("CreateEventW");
  }
  // WinHTTP's reference, dropped when it closes the request.
  auto* context = new SharedRequest(shared);
  DWORD_PTR context_value = reinterpret_cast<DWORD_PTR>(context);
  if (WinHttpSetStatusCallback(
          request.value, on_status,
          WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
          0) == WINHTTP_INVALID_STATUS_CALLBACK ||
      !WinHttpSetOption(request.value, WINHTTP_OPTION_CONTEXT_VALUE, &context_value,
                        sizeof context_value)) {
    delete context;
    return TransferEnd::no_response;
  }
  AsyncRequest& async = *shared;
  if (!WinHttpSendRequest(request.value, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                          0, 0, context_value) ||
      !completed(async, deadline) || !WinHttpReceiveResponse(request.value, nullptr) ||
      !completed(async, deadline)) {
    return TransferEnd::no_response;
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.value, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return TransferEnd::no_response;
  }
  ResponseHead head;
  head.status = static_cast<int>(status);
  if (const auto reason = header_text(request.value, WINHTTP_QUERY_STATUS_TEXT)) {
    head.reason = host_inspect::utf8_from_wide(*reason);
  }
  if (const auto length = header_text(request.value, WINHTTP_QUERY_CONTENT_LENGTH)) {
    head.content_length = decimal(*length);
  }
  if (!handler.on_head(head)) {
    return TransferEnd::stopped;
  }
  std::uint64_t received = 0;
  for (;;) {
    if (!WinHttpQueryDataAvailable(request.value, nullptr) || !completed(async, deadline)) {
      return TransferEnd::body_failed;
    }
    DWORD read = 0;
    if (async.bytes > 0) {
      const DWORD wanted = std::min<DWORD>(async.bytes, static_cast<DWORD>(async.buffer.size()));
      if (!WinHttpReadData(request.value, async.buffer.data(), wanted, nullptr) ||
          !completed(async, deadline)) {
        return TransferEnd::body_failed;
      }
      read = async.bytes;
    }
    if (read == 0) {
      // WinHTTP ends a body cut short like a whole one; its length tells them apart.
      const bool whole = !head.content_length || received == *head.content_length;
      return whole ? TransferEnd::complete : TransferEnd::body_failed;
    }
    received += read;
    if (!handler.on_chunk(std::string_view(async.buffer.data(), read))) {
      return TransferEnd::stopped;
    }
  }
}

}  // namespace self_update
