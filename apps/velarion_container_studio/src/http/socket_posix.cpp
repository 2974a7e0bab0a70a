#include "host_inspect/unique_fd.hpp"
#include "http/socket.hpp"

#include <sys/socket.h>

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
  UniqueFd fd(::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0));
  if (!fd) {
    return false;
  }
  asio::error_code error;
  const auto endpoint = listener.local_endpoint(error);
  if (!error) {
    copy.assign(endpoint.protocol(), fd.get(), error);
  }
  if (error) {
    return false;
  }
  (void)fd.release();  // the copy owns it now
  return true;
}

}  // namespace studio::http
