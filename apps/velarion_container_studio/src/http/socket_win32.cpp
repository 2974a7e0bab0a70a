/*
 * Opens a listening socket with Winsock, takes connections from it, and reads, writes, describes
 * and interrupts them. The acceptor that open_listener fills is the one accept_next waits on; what
 * comes back from there is a bare SOCKET that the caller owns. Winsock keeps one last error per
 * thread, which a later call may overwrite, so a failure's code is read before any cleanup.
 * Nothing is shared between the functions beyond the sockets themselves.
 */
#include "http/socket.hpp"

#include <windows.h>
#include <winsock2.h>

#include <algorithm>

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
  // Overlapped, because asio drives its sockets on Windows with overlapped operations. Refusing
  // inheritance in the creating call leaves no moment at which a child process could start with
  // the handle.
  const SOCKET socket = ::WSASocketW(endpoint.protocol().family(), SOCK_STREAM, IPPROTO_TCP,
                                     nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    return host_inspect::fail(
        host_inspect::windows_error_message(static_cast<std::uint32_t>(::WSAGetLastError())));
  }
  // Without it Windows lets a socket with SO_REUSEADDR take over a port that
  // this one serves.
  const BOOL on = TRUE;
  // Has to come before the bind to have effect. Failure ends the opening, while the IPv6 option
  // below is only attempted.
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
  // Ownership passes only on success: after an error the socket is still this function's to close,
  // and the reason is in `error`, not in Winsock's last error.
  acceptor.assign(endpoint.protocol(), socket, error);
  if (error) {
    ::closesocket(socket);
    return host_inspect::fail(error.message());
  }
  return {};
}

host_inspect::Result<asio::ip::tcp::socket::native_handle_type> accept_next(
    asio::ip::tcp::acceptor& listener) {
  // Blocks the calling thread, as nothing here makes the listener non-blocking.
  const SOCKET socket = ::accept(listener.native_handle(), nullptr, nullptr);
  if (socket == INVALID_SOCKET) {
    return host_inspect::fail(
        host_inspect::windows_error_message(static_cast<std::uint32_t>(::WSAGetLastError())));
  }
  // Child processes inherit no connection.
  (void)::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  u_long on = 1;
  // receive_now and send_now rely on this to return instead of waiting, so a socket that can't be
  // switched is closed and never handed out.
  if (::ioctlsocket(socket, static_cast<long>(FIONBIO), &on) != 0) {
    const int error = ::WSAGetLastError();
    ::closesocket(socket);
    return host_inspect::fail(
        host_inspect::windows_error_message(static_cast<std::uint32_t>(error)));
  }
  return socket;
}

void close_socket(asio::ip::tcp::socket::native_handle_type socket) { (void)::closesocket(socket); }

namespace {

std::size_t counted(int result, asio::error_code& error) {
  // SOCKET_ERROR is -1, which the cast below would turn into a huge count.
  if (result == SOCKET_ERROR) {
    error = asio::error_code(::WSAGetLastError(), asio::error::get_system_category());
    return 0;
  }
  error.clear();
  return static_cast<std::size_t>(result);
}

// Winsock counts a call's bytes in an int.
int capped(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, 1 << 30)); }

}  // namespace

std::size_t receive_now(asio::ip::tcp::socket::native_handle_type socket,
                        asio::mutable_buffer buffer, asio::error_code& error) {
  // A buffer of 3 GiB is offered as 1 GiB (1 << 30); uncapped, its size would turn negative as an
  // int. The count returned may thus be less than the buffer even when more could be moved.
  return counted(::recv(socket, static_cast<char*>(buffer.data()), capped(buffer.size()), 0),
                 error);
}

std::size_t send_now(asio::ip::tcp::socket::native_handle_type socket, asio::const_buffer buffer,
                     asio::error_code& error) {
  return counted(::send(socket, static_cast<const char*>(buffer.data()), capped(buffer.size()), 0),
                 error);
}

void connection_endpoints(asio::ip::tcp::socket::native_handle_type socket,
                          asio::ip::tcp::endpoint& local, asio::ip::tcp::endpoint& remote,
                          asio::error_code& error) {
  int size = static_cast<int>(local.capacity());
  if (::getsockname(socket, local.data(), &size) != 0) {
    error = asio::error_code(::WSAGetLastError(), asio::error::get_system_category());
    return;
  }
  local.resize(static_cast<std::size_t>(size));
  // The call above overwrote `size` with the local address's length, so the full room is set
  // again.
  size = static_cast<int>(remote.capacity());
  if (::getpeername(socket, remote.data(), &size) != 0) {
    error = asio::error_code(::WSAGetLastError(), asio::error::get_system_category());
    return;
  }
  remote.resize(static_cast<std::size_t>(size));
  error.clear();
}

// Cancelled, the pending receive (or wait for data) completes with an error.
void interrupt_reading(asio::ip::tcp::socket::native_handle_type socket) {
  const SOCKET handle = socket;
  (void)::CancelIoEx(reinterpret_cast<HANDLE>(handle), nullptr);
}

void interrupt_connection(asio::ip::tcp::socket::native_handle_type socket) {
  // Shutting down first makes operations that start from now on fail; the cancel then ends those
  // already pending. In the other order, one could start in between.
  const SOCKET handle = socket;
  (void)::shutdown(handle, SD_BOTH);
  (void)::CancelIoEx(reinterpret_cast<HANDLE>(handle), nullptr);
}

}  // namespace studio::http
