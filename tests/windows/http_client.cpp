// A Windows process that sends one HTTP request to 127.0.0.1:PORT and prints
// the whole reply as it came (status line, head and body), for the scripts
// that drive the Web HUD under Wine: the HUD lets only clients of its own user
// change anything, and a client on the build machine's side of Wine is no
// Windows process, so only a client like this one may.
//   vc_http_client PORT PATH          a GET
//   vc_http_client PORT PATH -        a POST of standard input
// Exits 1 when the request cannot be sent or no reply comes within 20 s.
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <iostream>
#include <iterator>
#include <string>

namespace {

bool send_all(SOCKET s, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = ::send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "-")) {
    std::fprintf(stderr, "usage: vc_http_client PORT PATH [-]\n");
    return 2;
  }
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  const std::string port = argv[1];
  std::string request;
  if (argc == 4) {
    const std::string body{std::istreambuf_iterator<char>(std::cin), {}};
    request =
        "POST " + std::string(argv[2]) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
  } else {
    request = "GET " + std::string(argv[2]) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
              "\r\nConnection: close\r\n\r\n";
  }

  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    return 1;
  }
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const DWORD timeout_ms = 20000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
               sizeof timeout_ms);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(std::strtoul(port.c_str(), nullptr, 10)));
  if (s == INVALID_SOCKET ||
      ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !send_all(s, request)) {
    std::fprintf(stderr, "vc_http_client: cannot send the request (%d)\n", ::WSAGetLastError());
    return 1;
  }
  std::string reply;
  char buffer[4096];
  int n = 0;
  while ((n = ::recv(s, buffer, sizeof buffer, 0)) > 0) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::closesocket(s);
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  if (n < 0 || reply.empty()) {
    std::fprintf(stderr, "vc_http_client: no whole reply (%d)\n", ::WSAGetLastError());
    return 1;
  }
  return 0;
}
