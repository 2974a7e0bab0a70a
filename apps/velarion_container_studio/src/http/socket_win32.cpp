#include "http/socket.hpp"

#include <windows.h>
#include <winsock2.h>

namespace studio::http {

namespace {

tl::unexpected<host_inspect::Error> fail_and_close(SOCKET socket) {
  const int error = ::WSAGetLastError();
  ::closesocket(socket);
  return host_inspect::fail(host_inspect::windows_error_message(static_cast<std::uint32_t>(error)));
}

}  // namespace

// Winsock is started by the io_context that owns `acceptor`.
host_inspect::Result<void> open_listener(asio::ip::tcp::acceptor& acceptor,
                                         const asio::ip::tcp::endpoint& endpoint) {
  const SOCKET socket = ::WSASocketW(endpoint.protocol().family(), SOCK_STREAM, IPPROTO_TCP,
                                     nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    return host_inspect::fail(
        host_inspect::windows_error_message(static_cast<std::uint32_t>(::WSAGetLastError())));
  }
  // Without it Windows lets a socket with SO_REUSEADDR take over a port that
  // this one serves.
  const BOOL on = TRUE;
  if (::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0) {
    return fail_and_close(socket);
  }
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    // Every address is both families, as on Linux by default: "[::]" and
    // ":PORT" take IPv4 clients too (Windows makes IPv6 sockets IPv6 only).
    const DWORD off = 0;
    (void)::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                       sizeof off);
  }
  if (::bind(socket, endpoint.data(), static_cast<int>(endpoint.size())) != 0 ||
      ::listen(socket, SOMAXCONN) != 0) {
    return fail_and_close(socket);
  }
  asio::error_code error;
  acceptor.assign(endpoint.protocol(), socket, error);
  if (error) {
    ::closesocket(socket);
    return host_inspect::fail(error.message());
  }
  return {};
}

// Cancelled, the pending receive (or wait for data) completes with an error.
void interrupt_reading(asio::ip::tcp::socket::native_handle_type socket) {
  const SOCKET handle = socket;
  (void)::CancelIoEx(reinterpret_cast<HANDLE>(handle), nullptr);
}

void interrupt_connection(asio::ip::tcp::socket::native_handle_type socket) {
  const SOCKET handle = socket;
  (void)::shutdown(handle, SD_BOTH);
  (void)::CancelIoEx(reinterpret_cast<HANDLE>(handle), nullptr);
}

// A socket belongs to one completion port: a copy could not be waited on by
// the same io_context.
bool share_listener(asio::ip::tcp::acceptor&, asio::ip::tcp::acceptor&) { return false; }

}  // namespace studio::http
