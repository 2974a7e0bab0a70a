// Holds a listening TCP socket on 127.0.0.1 (an ephemeral port) for the
// end-to-end tests: prints the port and a line feed, then waits until it is
// terminated or its standard input ends (the test that started it is gone).
#include "host_inspect/win32.hpp"

#include <winsock2.h>

#include <cstdio>

int main() {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    return 1;
  }
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (listener == INVALID_SOCKET ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
