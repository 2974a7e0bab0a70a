#include "host_inspect/unique_fd.hpp"
#include "http/socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

namespace studio::http {

namespace {

using host_inspect::UniqueFd;

// The error of the call that just failed, read before the descriptor closes.
tl::unexpected<host_inspect::Error> last_error() {
  return host_inspect::fail(host_inspect::system_message(errno));
}

}  // namespace

host_inspect::Result<void> open_listener(asio::ip::tcp::acceptor& acceptor,
                                         const asio::ip::tcp::endpoint& endpoint) {
  UniqueFd fd(::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return last_error();
  }
  // Lets a restarted server bind while the connections it closed wait out
  // TIME_WAIT; on POSIX it never lets a socket bind a port that one listens on.
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return last_error();
  }
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    // Every address is both families, as on Linux by default: "[::]" and
    // ":PORT" take IPv4 clients too.
    const int off = 0;
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
#if defined(TCP_DEFER_ACCEPT)
  // Linux hands a connection over once its request has begun to arrive (or
  // after a second), so that serving it mostly starts with data at hand.
  const int defer_seconds = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
#endif
  if (::bind(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return last_error();
  }
  asio::error_code error;
  acceptor.assign(endpoint.protocol(), fd.get(), error);
  if (error) {
    return host_inspect::fail(error.message());
  }
  (void)fd.release();  // the acceptor owns it now
  return {};
}

host_inspect::Result<asio::ip::tcp::socket::native_handle_type> accept_next(
    asio::ip::tcp::acceptor& listener) {
  for (;;) {
    const int fd =
        ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      return fd;
    }
    if (errno != EINTR) {
      return last_error();
    }
  }
}

void close_socket(asio::ip::tcp::socket::native_handle_type socket) { (void)::close(socket); }

namespace {

// The count of a call that returned `result`, with its error in `error`.
std::size_t counted(ssize_t result, asio::error_code& error) {
  if (result < 0) {
    error = asio::error_code(errno, asio::error::get_system_category());
    return 0;
  }
  error.clear();
  return static_cast<std::size_t>(result);
}

}  // namespace

std::size_t receive_now(asio::ip::tcp::socket::native_handle_type socket,
                        asio::mutable_buffer buffer, asio::error_code& error) {
  ssize_t result = 0;
  do {
    result = ::recv(socket, buffer.data(), buffer.size(), 0);
  } while (result < 0 && errno == EINTR);
  return counted(result, error);
}

std::size_t send_now(asio::ip::tcp::socket::native_handle_type socket, asio::const_buffer buffer,
                     asio::error_code& error) {
  ssize_t result = 0;
  do {
    result = ::send(socket, buffer.data(), buffer.size(), MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  return counted(result, error);
}

void connection_endpoints(asio::ip::tcp::socket::native_handle_type socket,
                          asio::ip::tcp::endpoint& local, asio::ip::tcp::endpoint& remote,
                          asio::error_code& error) {
  socklen_t size = static_cast<socklen_t>(local.capacity());
  if (::getsockname(socket, local.data(), &size) != 0) {
    error = asio::error_code(errno, asio::error::get_system_category());
    return;
  }
  local.resize(size);
  size = static_cast<socklen_t>(remote.capacity());
  if (::getpeername(socket, remote.data(), &size) != 0) {
    error = asio::error_code(errno, asio::error::get_system_category());
    return;
  }
  remote.resize(size);
  error.clear();
}

// A read shut down ends as at the end of the stream.
void interrupt_reading(asio::ip::tcp::socket::native_handle_type socket) {
  (void)::shutdown(socket, SHUT_RD);
}

// Shut down both ways, a waiting write ends with the socket writable and
// the write then fails.
void interrupt_connection(asio::ip::tcp::socket::native_handle_type socket) {
  (void)::shutdown(socket, SHUT_RDWR);
}

}  // namespace studio::http
