// The HTTP server's sockets where the platforms differ: the listening socket,
// taking its connections on several threads, and ending a connection's wait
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

// Waits for the next connection on `listener` and takes it, a socket that
// child processes do not inherit and whose reads and writes never wait.
// Several threads may wait at once on one listener: each connection wakes
// one of them. The error is the system's own text.
[[nodiscard]] host_inspect::Result<asio::ip::tcp::socket::native_handle_type> accept_next(
    asio::ip::tcp::acceptor& listener);

// Closes a socket that no asio object owns.
void close_socket(asio::ip::tcp::socket::native_handle_type socket);

// Reads what has arrived on a socket from accept_next into `buffer`: the
// bytes read, 0 at the end of the stream; `error` is would_block when
// nothing has arrived, or the system's error.
std::size_t receive_now(asio::ip::tcp::socket::native_handle_type socket,
                        asio::mutable_buffer buffer, asio::error_code& error);

// Writes what the socket takes now of `buffer` (never a signal for a peer
// that is gone): the bytes taken; `error` as for receive_now.
std::size_t send_now(asio::ip::tcp::socket::native_handle_type socket, asio::const_buffer buffer,
                     asio::error_code& error);

// The local and the remote address of a connection; `error` when either
// cannot be read.
void connection_endpoints(asio::ip::tcp::socket::native_handle_type socket,
                          asio::ip::tcp::endpoint& local, asio::ip::tcp::endpoint& remote,
                          asio::error_code& error);

// Makes a read that waits on `socket` (now or later) end at once, as if the
// peer had stopped sending. Safe to call from any thread while another uses
// the socket; the socket must stay open meanwhile.
void interrupt_reading(asio::ip::tcp::socket::native_handle_type socket);

// Makes a read or write that waits on `socket` end at once, and every later
// one fail. The same rules as for interrupt_reading.
void interrupt_connection(asio::ip::tcp::socket::native_handle_type socket);

}  // namespace studio::http
