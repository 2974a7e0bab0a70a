// The download seam against a server of the test's own (libcurl on POSIX,
// WinHTTP on Windows).
#include "http_client.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using asio::ip::tcp;

// A server that answers a byte at a time, each well within any per-phase
// time limit, for twenty seconds: the client's time limit counts the whole
// request, so it gives up while the server is still answering.
TEST(HttpGet, EndsAtItsTimeLimitHoweverSlowlyTheServerAnswers) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::atomic<bool> client_returned = false;
  std::atomic<bool> returned_while_answering = false;
  std::thread server([&] {
    tcp::socket socket = acceptor.accept();
    char request[4096];
    asio::error_code error;
    (void)socket.read_some(asio::buffer(request), error);
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nX-Slow: ")), error);
    for (int i = 0; i < 100 && !error && !client_returned; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      asio::write(socket, asio::buffer(std::string("a")), error);
    }
    returned_while_answering = client_returned || error;
  });
  auto client = self_update::make_http_client(std::chrono::seconds(2));
  ASSERT_TRUE(client) << client.error().message;
  self_update::ResponseHandler handler;
  handler.on_head = [](const self_update::ResponseHead&) { return true; };
  handler.on_chunk = [](std::string_view) { return true; };
  const auto end =
      self_update::http_get(**client, "http://127.0.0.1:" + std::to_string(port) + "/", handler);
  client_returned = true;
  server.join();
  EXPECT_TRUE(returned_while_answering);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(end->end, self_update::TransferEnd::no_response);
  EXPECT_EQ(end->reason, "the time limit of 2 s passed");
}

}  // namespace
