/*
 * Asks one listening port one question over a fresh TCP socket and turns what happens into a
 * PortAnswer. ask_port chooses the endpoint, connects, and hands the connected socket to
 * connection_kept or http_answer, depending on whether a path was given. Connecting, writing and
 * reading all go through run_until, which drives a private io_context on the calling thread, so
 * each step blocks but is bounded in time. One deadline spans all the steps and is not renewed
 * between them. Network errors come back as text in why_not.
 */
#include "cli/port_answer.hpp"

#include "host_inspect/text.hpp"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace studio {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Runs the operation that `start` begins on `socket` until it completes or
// `deadline` passes, when it is cancelled; gives its error (timed_out for a
// deadline passed) and, for a read or write, the bytes it moved.
template <class Start>
asio::error_code run_until(asio::io_context& io, tcp::socket& socket, Clock::time_point deadline,
                           Start start, std::size_t* moved = nullptr) {
  bool done = false;
  asio::error_code result;
  // The handler refers to this frame's locals, so run_until must not return before it has run. A
  // connect passes no byte count, and then the fold below expands to nothing.
  start([&](asio::error_code error, auto... count) {
    done = true;
    result = error;
    if (moved != nullptr) {
      ((*moved = count), ...);
    }
  });
  // An io_context that ran out of work in an earlier step stays stopped, and would run nothing
  // until restarted.
  io.restart();
  while (!done && io.run_one_until(deadline) > 0) {
  }
  if (!done) {
    asio::error_code ignored;
    // Cancelling only makes the handler due with an error. The run below lets it finish while the
    // locals here and the caller's buffer still exist.
    socket.cancel(ignored);
    io.restart();
    io.run();
    return asio::error::timed_out;
  }
  return result;
}

bool closed_by_peer(const asio::error_code& error) {
  return error == asio::error::eof || error == asio::error::connection_reset ||
         error == asio::error::connection_aborted || error == asio::error::broken_pipe;
}

// An IPv6 address needs brackets to keep its own colons apart from the port's: ::1 with port 80
// gives "[::1]:80".
std::string host_header(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  return endpoint.address().is_v6() ? fmt::format("[{}]:{}", address, endpoint.port())
                                    : fmt::format("{}:{}", address, endpoint.port());
}

// After the connection: is it kept for the window (or does it speak)?
PortAnswer connection_kept(asio::io_context& io, tcp::socket& socket, Clock::time_point deadline) {
  std::array<char, 256> buffer{};
  std::size_t read = 0;
  const auto error = run_until(
      io, socket, std::min(deadline, Clock::now() + k_kept_connection_window),
      [&](auto handler) { socket.async_read_some(asio::buffer(buffer), handler); }, &read);
  // Here running out of time is the good outcome: the peer held the connection open and silent for
  // the whole window.
  if (error == asio::error::timed_out || (!error && read > 0)) {
    return PortAnswer{true, std::nullopt, ""};
  }
  if (closed_by_peer(error)) {
    return PortAnswer{false, std::nullopt,
                      error == asio::error::eof ? "it closes every connection at once"
                                                : "it resets every connection at once"};
  }
  return PortAnswer{false, std::nullopt, "reading from it failed: " + error.message()};
}

PortAnswer http_answer(asio::io_context& io, tcp::socket& socket, const tcp::endpoint& endpoint,
                       std::string_view path, Clock::time_point deadline) {
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: velarion-container-wait\r\nAccept: "
      "*/*\r\nConnection: close\r\n\r\n",
      path, host_header(endpoint));
  const auto written = run_until(io, socket, deadline, [&](auto handler) {
    asio::async_write(socket, asio::buffer(request), handler);
  });
  const std::string asked = fmt::format("GET {}", path);
  if (written) {
    return PortAnswer{false, std::nullopt,
                      written == asio::error::timed_out ? asked + " could not be sent in time"
                                                        : asked + " failed: " + written.message()};
  }
  std::string reply;
  std::array<char, 1024> buffer{};
  // The status line is all that is wanted; a reply without one by its first
  // kilobytes is no HTTP.
  constexpr std::size_t k_most = 8 * 1024;
  for (;;) {
    // The status is tried before the checks below, since a valid status line also contains a
    // newline. A 404 counts as ready, a 503 does not.
    if (const auto status = http_status_of(reply)) {
      if (*status < 500) {
        return PortAnswer{true, status, ""};
      }
      return PortAnswer{false, status, fmt::format("{} answered {}", asked, *status)};
    }
    // A newline at this point means the first line is whole and is no status line. The size is
    // tested before each read, so a reply of 8192 bytes may still grow by 1024, to 9216.
    if (reply.size() > k_most || (reply.find('\n') != std::string::npos)) {
      return PortAnswer{false, std::nullopt, asked + " got a reply that is not HTTP"};
    }
    std::size_t read = 0;
    const auto error = run_until(
        io, socket, deadline,
        [&](auto handler) { socket.async_read_some(asio::buffer(buffer), handler); }, &read);
    if (error == asio::error::timed_out) {
      return PortAnswer{false, std::nullopt, asked + " got no answer"};
    }
    if (error) {
      return PortAnswer{false, std::nullopt,
                        closed_by_peer(error) ? asked + " was closed before an answer"
                                              : asked + " failed: " + error.message()};
    }
    reply.append(buffer.data(), read);
  }
}

}  // namespace

std::optional<tcp::endpoint> answer_endpoint(std::string_view local_addr, std::uint16_t port) {
  // The last colon is the one before the port: "[::]:80" leaves "[::]", then "::", which becomes
  // ::1 below. The port connected to is the parameter, not the one in the text.
  const auto colon = local_addr.rfind(':');
  std::string_view host =
      colon == std::string_view::npos ? local_addr : local_addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  asio::error_code error;
  auto address = asio::ip::make_address(std::string(host), error);
  if (error) {
    return std::nullopt;
  }
  if (address.is_unspecified()) {
    address = address.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                              : asio::ip::address(asio::ip::address_v4::loopback());
  }
  return tcp::endpoint(address, port);
}

std::optional<int> http_status_of(std::string_view reply) {
  const auto end = reply.find('\n');
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  const auto words = host_inspect::split_whitespace(reply.substr(0, end));
  // The code must be exactly three characters long and at least 100, so "HTTP/1.1 20 OK" and
  // "HTTP/1.1 099 X" both give nothing.
  if (words.size() < 2 || !words[0].starts_with("HTTP/") || words[1].size() != 3) {
    return std::nullopt;
  }
  const auto code = host_inspect::parse_unsigned<std::uint16_t>(words[1]);
  if (!code || words[1][0] == '+' || *code < 100) {
    return std::nullopt;
  }
  return *code;
}

PortAnswer ask_port(const host_inspect::ListeningPort& listener, const AnswerCheck& check,
                    Clock::time_point deadline) {
  const auto endpoint =
      answer_endpoint(listener.local_addr, listener.port)
          .value_or(tcp::endpoint(asio::ip::address_v4::loopback(), listener.port));
  asio::io_context io(1);
  tcp::socket socket(io);
  const auto connected = run_until(io, socket, deadline,
                                   [&](auto handler) { socket.async_connect(endpoint, handler); });
  if (connected) {
    return PortAnswer{false, std::nullopt,
                      connected == asio::error::connection_refused
                          ? "it refuses connections"
                          : "connecting to it failed: " + connected.message()};
  }
  PortAnswer answer = check.http_path
                          ? http_answer(io, socket, endpoint, *check.http_path, deadline)
                          : connection_kept(io, socket, deadline);
  // The answer is already settled, so errors while closing, such as from a peer that has gone, do
  // not change it.
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  return answer;
}

}  // namespace studio
