// The download seam on WinHTTP, with the system's certificate store, and its
// proxy settings for HTTPS. Redirects are not followed, as libcurl does not follow them: a
// loopback URL stays on the loopback.
#include "host_inspect/win32.hpp"
#include "http_client.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <winhttp.h>

namespace self_update {

// Two sessions: HTTPS with the system's proxy settings, plain HTTP (to this
// machine only) with none.
struct HttpClient {
  HINTERNET session = nullptr;
  HINTERNET direct_session = nullptr;
  std::chrono::seconds time_limit;
};

void HttpClientDeleter::operator()(HttpClient* client) const {
  for (HINTERNET session : {client->session, client->direct_session}) {
    if (session != nullptr) {
      WinHttpCloseHandle(session);
    }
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
  DWORD error = 0;           // of a call that failed
  DWORD secure_failure = 0;  // WINHTTP_CALLBACK_STATUS_FLAG_* of a refused certificate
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
      request.error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      request.failed = true;
      SetEvent(request.completed.get());
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      request.secure_failure = *static_cast<const DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete shared;
      break;
    default:
      break;
  }
}

struct ErrorText {
  DWORD code;
  const char* text;
};

// WinHTTP's errors of connections, TLS and time limits, in words.
constexpr ErrorText k_error_texts[] = {
    {ERROR_WINHTTP_TIMEOUT, "the request timed out"},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, "the server name could not be resolved"},
    {ERROR_WINHTTP_CANNOT_CONNECT, "the connection to the server could not be made"},
    {ERROR_WINHTTP_CONNECTION_ERROR, "the connection to the server was reset or ended"},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "the server's response could not be read"},
    {ERROR_WINHTTP_SECURE_FAILURE, "TLS: the server's certificate was refused"},
    {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "TLS: the secure channel could not be set up"},
    {ERROR_WINHTTP_SECURE_INVALID_CA,
     "TLS: the server's certificate comes from an untrusted authority"},
    {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "TLS: the server's certificate names another host"},
    {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, "TLS: the server's certificate is out of date"},
    {ERROR_WINHTTP_SECURE_CERT_REVOKED, "TLS: the server's certificate was revoked"},
    {ERROR_WINHTTP_SECURE_INVALID_CERT, "TLS: the server's certificate is invalid"},
    {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, "TLS: the server asks for a client certificate"},
};

// The error that a refused certificate's flags name.
DWORD certificate_error(DWORD flags) {
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) != 0) {
    return ERROR_WINHTTP_SECURE_INVALID_CA;
  }
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) != 0) {
    return ERROR_WINHTTP_SECURE_CERT_CN_INVALID;
  }
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) != 0) {
    return ERROR_WINHTTP_SECURE_CERT_DATE_INVALID;
  }
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) != 0) {
    return ERROR_WINHTTP_SECURE_CERT_REVOKED;
  }
  return ERROR_WINHTTP_SECURE_FAILURE;
}

// Why a WinHTTP call failed, in words, with WinHTTP's code.
std::string error_reason(DWORD code, DWORD secure_failure) {
  // A refused certificate is told by its flags.
  const DWORD described = code == ERROR_WINHTTP_SECURE_FAILURE && secure_failure != 0
                              ? certificate_error(secure_failure)
                              : code;
  std::string text;
  for (const ErrorText& known : k_error_texts) {
    if (known.code == described) {
      text = known.text;
    }
  }
  if (text.empty()) {
    text = host_inspect::windows_error_message(code);
  }
  return text + " (WinHTTP error " + std::to_string(code) + ")";
}

// Waits for the call under way to complete; false when it failed or the
// deadline came first, with the reason in `reason`.
bool completed(AsyncRequest& request, std::chrono::steady_clock::time_point deadline,
               std::chrono::seconds time_limit, std::string& reason) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  const DWORD wait_ms =
      static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  if (WaitForSingleObject(request.completed.get(), wait_ms) != WAIT_OBJECT_0) {
    reason = time_limit_reason(time_limit);
    return false;
  }
  if (request.failed) {
    reason = request.error == ERROR_WINHTTP_TIMEOUT
                 ? time_limit_reason(time_limit)
                 : error_reason(request.error, request.secure_failure);
    return false;
  }
  return true;
}

// A call that failed at once: false, with the reason in `reason`.
bool started(BOOL called, const AsyncRequest& request, std::string& reason) {
  if (!called) {
    reason = error_reason(GetLastError(), request.secure_failure);
  }
  return called != FALSE;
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
  HttpClientPtr client(new HttpClient{nullptr, nullptr, time_limit});
  const int limit_ms =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(time_limit).count());
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  for (const auto& [session, access] :
       {std::pair{&client->session, DWORD{WINHTTP_ACCESS_TYPE_DEFAULT_PROXY}},
        std::pair{&client->direct_session, DWORD{WINHTTP_ACCESS_TYPE_NO_PROXY}}}) {
    *session = WinHttpOpen(L"velarion-container", access, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (*session == nullptr) {
      return host_inspect::fail_last_error("WinHttpOpen");
    }
    if (!WinHttpSetTimeouts(*session, limit_ms, limit_ms, limit_ms, limit_ms) ||
        !WinHttpSetOption(*session, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) {
      return host_inspect::fail("WinHTTP could not be set up: " +
                                host_inspect::windows_error_message(GetLastError()));
    }
  }
  return client;
}

host_inspect::Result<Transfer> http_get(HttpClient& client, const std::string& url,
                                        const ResponseHandler& handler) {
  const auto deadline = std::chrono::steady_clock::now() + client.time_limit;
  const std::wstring wide_url = host_inspect::wide_from_utf8(url);
  const auto no_response = [](std::string reason) {
    return Transfer{TransferEnd::no_response, std::move(reason)};
  };
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts)) {
    return no_response(error_reason(GetLastError(), 0));
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) {
    target = L"/";
  }
  // Plain HTTP goes to this machine only: straight there, whatever proxy
  // the system names. HTTPS keeps the system's settings.
  const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const Handle connection(
      WinHttpConnect(https ? client.session : client.direct_session, host.c_str(), parts.nPort, 0));
  if (connection.value == nullptr) {
    return no_response(error_reason(GetLastError(), 0));
  }
  const Handle request(WinHttpOpenRequest(connection.value, L"GET", target.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          https ? WINHTTP_FLAG_SECURE : 0));
  if (request.value == nullptr) {
    return no_response(error_reason(GetLastError(), 0));
  }
  const SharedRequest shared = std::make_shared<AsyncRequest>();
  if (!shared->completed) {
    return host_inspect::fail_last_error("CreateEventW");
  }
  // WinHTTP's reference, dropped when it closes the request.
  auto* context = new SharedRequest(shared);
  DWORD_PTR context_value = reinterpret_cast<DWORD_PTR>(context);
  if (WinHttpSetStatusCallback(request.value, on_status,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                   WINHTTP_CALLBACK_FLAG_HANDLES |
                                   WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK ||
      !WinHttpSetOption(request.value, WINHTTP_OPTION_CONTEXT_VALUE, &context_value,
                        sizeof context_value)) {
    const DWORD error = GetLastError();
    delete context;
    return no_response(error_reason(error, 0));
  }
  AsyncRequest& async = *shared;
  std::string reason;
  if (!started(WinHttpSendRequest(request.value, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                  WINHTTP_NO_REQUEST_DATA, 0, 0, context_value),
               async, reason) ||
      !completed(async, deadline, client.time_limit, reason) ||
      !started(WinHttpReceiveResponse(request.value, nullptr), async, reason) ||
      !completed(async, deadline, client.time_limit, reason)) {
    return no_response(reason);
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.value, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return no_response(error_reason(GetLastError(), 0));
  }
  ResponseHead head;
  head.status = static_cast<int>(status);
  if (const auto text = header_text(request.value, WINHTTP_QUERY_STATUS_TEXT)) {
    head.reason = host_inspect::utf8_from_wide(*text);
  }
  if (const auto length = header_text(request.value, WINHTTP_QUERY_CONTENT_LENGTH)) {
    head.content_length = decimal(*length);
  }
  if (!handler.on_head(head)) {
    return Transfer{TransferEnd::stopped, {}};
  }
  const auto body_failed = [&] { return Transfer{TransferEnd::body_failed, reason}; };
  std::uint64_t received = 0;
  for (;;) {
    if (!started(WinHttpQueryDataAvailable(request.value, nullptr), async, reason) ||
        !completed(async, deadline, client.time_limit, reason)) {
      return body_failed();
    }
    DWORD read = 0;
    if (async.bytes > 0) {
      const DWORD wanted = std::min<DWORD>(async.bytes, static_cast<DWORD>(async.buffer.size()));
      if (!started(WinHttpReadData(request.value, async.buffer.data(), wanted, nullptr), async,
                   reason) ||
          !completed(async, deadline, client.time_limit, reason)) {
        return body_failed();
      }
      read = async.bytes;
    }
    if (read == 0) {
      // WinHTTP ends a body cut short like a whole one; its length tells them apart.
      if (head.content_length && received != *head.content_length) {
        reason = "the connection ended before the whole body arrived";
        return body_failed();
      }
      return Transfer{TransferEnd::complete, {}};
    }
    received += read;
    if (!handler.on_chunk(std::string_view(async.buffer.data(), read))) {
      return Transfer{TransferEnd::stopped, {}};
    }
  }
}

}  // namespace self_update
