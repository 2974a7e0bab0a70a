#include "ui/hud_socket.hpp"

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

host_inspect::Result<void> open_loopback_listener(asio::ip::tcp::acceptor& acceptor,
                                                  std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return fail_and_close(fd);
  }
  asio::error_code error;
  acceptor.assign(asio::ip::tcp::v4(), fd, error);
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
  copy.assign(asio::ip::tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return false;
  }
  return true;
}

}  // namespace studio::ui
