#include "http/socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

namespace studio::ui {

namespace {

// The error of the call that just failed; closes `fd` without touching errno's text.
tl::unexpected<host_inspect::Error> fail_and_close(int fd) {
  const int error = errno;
  ::close(fd);
  return host_inspect::fail(host_inspect::system_message(error));
}

}  // namespace

host_inspect::Result<void> open_listener(asio::ip::tcp::acceptor& acceptor,
                                         const asio::ip::tcp::endpoint& endpoint) {
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return host_inspect::fail(host_inspect::system_message(errno));
  }
  // Lets a restarted HUD bind while the connections it closed wait out
  // TIME_WAIT; on POSIX it never lets a socket bind a port that one listens on.
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail_and_close(fd);
  }
#if defined(TCP_DEFER_ACCEPT)
  // Linux hands a connection over once its request has begun to arrive (or
  // after a second), so that serving it mostly starts with data at hand.
  const int defer_seconds = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
#endif
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return fail_and_close(fd);
  }
  asio::error_code error;
  acceptor.assign(endpoint.protocol(), fd, error);
  if (error) {
    ::close(fd);
    return host_inspect::fail(error.message());
  }
  return {};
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

bool share_listener(asio::ip::tcp::acceptor& listener, asio::ip::tcp::acceptor& copy) {
  const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  asio::error_code error;
  const auto endpoint = listener.local_endpoint(error);
  if (!error) {
    copy.assign(endpoint.protocol(), fd, error);
  }
  if (error) {
    ::close(fd);
    return false;
  }
  return true;
}

}  // namespace studio::ui
