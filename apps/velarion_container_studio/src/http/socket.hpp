// The HTTP server's sockets where the platforms differ: the listening socket,
// its copies for the workers' accept loops, and ending a connection's wait
// for its request or its reply.
#pragma once

#include "host_inspect/error.hpp"

#include <asio/ip/tcp.hpp>

#include <cstdint>

namespace studio::http {

// Opens a socket that child processes do not inherit, binds it to
// `endpoint` (IPv4 or IPv6) and listens with the system's largest backlog, then hands it to
// `acceptor`. A port that another socket serves fails at the bind (on Windows
// the socket claims the port exclusively, so no later socket can share it).
// The error is the system's own text, such as "Address already in use".
[[nodiscard]] host_inspect::Result<void> open_listener(asio::ip::tcp::acceptor& acceptor,
                                                       const asio::ip::tcp::endpoint& endpoint);

// Gives `copy` (of the same io_context) a second descriptor of the socket
// that `listener` listens on. False where the platform cannot wait on both
// (or the copy fails); `copy` then stays closed.
bool share_listener(asio::ip::tcp::acceptor& listener, asio::ip::tcp::acceptor& copy);

// Makes a read that waits on `socket` (now or later) end at once, as if the
// peer had stopped sending. Safe to call from any thread while another uses
// the socket; the socket must stay open meanwhile.
void interrupt_reading(asio::ip::tcp::socket::native_handle_type socket);

// Makes a read or write that waits on `socket` end at once, and every later
// one fail. The same rules as for interrupt_reading.
void interrupt_connection(asio::ip::tcp::socket::native_handle_type socket);

}  // namespace studio::http
