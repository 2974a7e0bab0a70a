// Whether a listening port answers, against sockets of this test: a
// forwarder with no server behind it (it closes or resets each connection at
// once), one that keeps the connection, one that speaks first, HTTP
// statuses, and the texts the answers are read from.
#include "cli/port_answer.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace studio {
namespace {

using asio::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A listener on 127.0.0.1 whose one connection `serve` handles on a thread.
class OneConnection {
 public:
  // Port 0 lets the system choose a free one, so tests running side by side do not collide. The
  // acceptor already listens when the constructor's body begins, so a client may connect before
  // the thread has reached accept.
  explicit OneConnection(std::function<void(tcp::socket&)> serve)
      : m_acceptor(m_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    // Started in the body, when the context and the acceptor it uses through this exist. The calls
    // on it block, so nobody has to run the io_context.
    m_thread = std::thread([this, serve = std::move(serve)] {
      tcp::socket socket(m_io);
      asio::error_code error;
      m_acceptor.accept(socket, error);
      if (!error) {
        // The socket is local to the thread, so the connection closes when serve returns. A
        // handler keeps it open simply by not returning.
        serve(socket);
      }
    });
  }
  // The thread holds a pointer to this object, so it may be neither copied nor moved.
  OneConnection(const OneConnection&) = delete;
  OneConnection& operator=(const OneConnection&) = delete;
  // Waits for the handler to end. accept has no time limit, so each object needs one client to
  // connect, or the test would hang here.
  ~OneConnection() { m_thread.join(); }

  // The record claims the wildcard address although the socket is bound to loopback. That works
  // because a wildcard address is asked through 127.0.0.1.
  host_inspect::ListeningPort listener() const {
    const std::uint16_t port = m_acceptor.local_endpoint().port();
    return {"TCP", "0.0.0.0:" + std::to_string(port), port, "LISTENING", 1, "rootlessport"};
  }

 private:
  asio::io_context m_io;
  tcp::acceptor m_acceptor;
  std::thread m_thread;
};

steady_clock::time_point in_seconds(int seconds) {
  return steady_clock::now() + std::chrono::seconds(seconds);
}

// Makes one read, which blocks until bytes arrive or the other side leaves; on an error the count
// is 0 and the text empty. Handlers also use it just to hold a connection open until the client
// goes.
std::string read_request(tcp::socket& socket) {
  std::string request(4096, '\0');
  asio::error_code error;
  request.resize(socket.read_some(asio::buffer(request), error));
  return request;
}

TEST(PortAnswer, AConnectionCountsWhenItIsKeptOrSpokenTo) {
  // Without a path only the connection itself is judged, and no HTTP request is expected.
  const AnswerCheck connection{};
  {
    // A forwarder whose container has no server yet: closed at once.
    OneConnection closes([](tcp::socket& socket) { socket.close(); });
    const PortAnswer answer = ask_port(closes.listener(), connection, in_seconds(5));
    EXPECT_FALSE(answer.ready);
    EXPECT_EQ(answer.why_not, "it closes every connection at once");
  }
  {
    OneConnection resets([](tcp::socket& socket) {
      // Lingering for zero seconds makes close send a reset instead of an orderly end, which is
      // what tells this case from the one before.
      socket.set_option(asio::socket_base::linger(true, 0));
      socket.close();
    });
    const PortAnswer answer = ask_port(resets.listener(), connection, in_seconds(5));
    EXPECT_FALSE(answer.ready);
    // Wine's sockets report a reset as the end of the stream.
    EXPECT_TRUE(answer.why_not == "it resets every connection at once" ||
                answer.why_not == "it closes every connection at once")
        << answer.why_not;
  }
  {
    OneConnection keeps([](tcp::socket& socket) { (void)read_request(socket); });
    const auto start = steady_clock::now();
    EXPECT_TRUE(ask_port(keeps.listener(), connection, in_seconds(5)).ready);
    // Silence counts as an answer only after the connection has been kept for the whole window, so
    // a quicker yes would mean that nobody waited for a late close.
    EXPECT_GE(steady_clock::now() - start, k_kept_connection_window);
  }
  {
    OneConnection speaks([](tcp::socket& socket) {
      asio::error_code error;
      // The error argument keeps a failed write from throwing, since an exception that leaves a
      // thread's function ends the whole program.
      asio::write(socket, asio::buffer(std::string("220 ready\r\n")), error);
      (void)read_request(socket);
    });
    EXPECT_TRUE(ask_port(speaks.listener(), connection, in_seconds(5)).ready);
  }
  // Nothing listens: refused.
  asio::io_context io;
  // Opening and closing a listener yields a port number that was free a moment ago, so the
  // connection should be refused.
  tcp::acceptor gone(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = gone.local_endpoint().port();
  gone.close();
  const PortAnswer refused =
      ask_port({"TCP", "127.0.0.1:" + std::to_string(port), port, "LISTENING", 1, "conmon"},
               connection, in_seconds(5));
  EXPECT_FALSE(refused.ready);
  EXPECT_EQ(refused.why_not, "it refuses connections");
}

TEST(PortAnswer, AGetCountsWithAStatusBelow500) {
  const AnswerCheck health{"/health"};
  std::string asked;
  const auto replying = [&](std::string reply) {
    // The reply is captured by value because the parameter is gone when the handler runs. asked is
    // captured by reference and filled before the reply is written, so it holds the request by the
    // time ask_port has read an answer.
    return [&asked, reply](tcp::socket& socket) {
      asked = read_request(socket);
      asio::error_code error;
      asio::write(socket, asio::buffer(reply), error);
    };
  };
  {
    // Even a 404 shows that a server is there and working, so it makes the port ready; the limit
    // is 500.
    OneConnection ok(replying("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
    const PortAnswer answer = ask_port(ok.listener(), health, in_seconds(5));
    EXPECT_TRUE(answer.ready);
    EXPECT_EQ(answer.http_status, 404);
    // Only the start is compared, as the port after the address differs from run to run.
    EXPECT_TRUE(asked.starts_with("GET /health HTTP/1.1\r\nHost: 127.0.0.1:")) << asked;
  }
  {
    OneConnection unavailable(replying("HTTP/1.0 503 Service Unavailable\r\n\r\n"));
    const PortAnswer answer = ask_port(unavailable.listener(), health, in_seconds(5));
    EXPECT_FALSE(answer.ready);
    EXPECT_EQ(answer.http_status, 503);
    EXPECT_EQ(answer.why_not, "GET /health answered 503");
  }
  {
    OneConnection other(replying("SSH-2.0-OpenSSH_9.2\r\n"));
    EXPECT_EQ(ask_port(other.listener(), health, in_seconds(5)).why_not,
              "GET /health got a reply that is not HTTP");
  }
  {
    // The handler returns as soon as the request has come, which closes the connection long before
    // the 300 ms are over. The reason must therefore name the close and not the time limit.
    OneConnection silent([](tcp::socket& socket) { (void)read_request(socket); });
    const PortAnswer answer =
        ask_port(silent.listener(), health, steady_clock::now() + milliseconds(300));
    EXPECT_EQ(answer.why_not, "GET /health was closed before an answer");
  }
}

TEST(PortAnswer, EndpointsAndStatusLinesAreReadFromTheirText) {
  // A wildcard address cannot be connected to as such, so it becomes the loopback address of its
  // own family. A specific address is kept, as the server may listen on that one alone.
  const struct {
    const char* local_addr;
    const char* connect_to;
  } endpoints[] = {
      {"0.0.0.0:80", "127.0.0.1"},       {"[::]:80", "::1"},
      {"127.0.0.5:80", "127.0.0.5"},     {"[::1]:80", "::1"},
      {"192.168.1.7:80", "192.168.1.7"},
  };
  for (const auto& e : endpoints) {
    // The port comes from the second argument; the 80 in the text is different on purpose, to show
    // that it is not used.
    const auto endpoint = answer_endpoint(e.local_addr, 8080);
    ASSERT_TRUE(endpoint.has_value()) << e.local_addr;
    EXPECT_EQ(endpoint->address().to_string(), e.connect_to) << e.local_addr;
    EXPECT_EQ(endpoint->port(), 8080);
  }
  EXPECT_FALSE(answer_endpoint("nonsense:80", 80).has_value());

  // The status counts only once its line has ended, as a part received so far could still be cut.
  // A bare newline ends it too, and HTTP/2 needs no minor version. The status must be three
  // digits: 20 is too short, and +20 has three characters but a sign among them.
  const struct {
    const char* reply;
    std::optional<int> status;
  } statuses[] = {
      {"HTTP/1.1 200 OK\r\n", 200},
      {"HTTP/1.0 503 Service Unavailable\n", 503},
      {"HTTP/2 204\r\n", 204},
      {"HTTP/1.1 200 OK", std::nullopt},  // the line has not ended yet
      {"HTTP/1.1 20 OK\r\n", std::nullopt},
      {"HTTP/1.1 +20 OK\r\n", std::nullopt},
      {"ICY 200 OK\r\n", std::nullopt},
      {"\r\n", std::nullopt},
  };
  for (const auto& s : statuses) {
    EXPECT_EQ(http_status_of(s.reply), s.status) << s.reply;
  }
}

}  // namespace
}  // namespace studio
