// A server for bench/wait/run.sh, run inside a container: it sleeps for the
// seconds given, then listens on the port given and prints the wall-clock
// time (CLOCK_REALTIME, nanoseconds) of each connection it accepts, keeping
// each open until its peer closes it and answering whatever arrives with an
// empty HTTP 200. Built static, so that it runs in the busybox image.
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: late_server SECONDS PORT\n");
    return 2;
  }
  ::usleep(static_cast<useconds_t>(std::atof(argv[1]) * 1e6));
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  for (;;) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) {
      continue;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::printf("accept %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stdout);
    std::thread([client] {
      char buffer[512];
      constexpr char k_reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      while (::read(client, buffer, sizeof buffer) > 0) {
        (void)!::write(client, k_reply, sizeof k_reply - 1);
      }
      ::close(client);
    }).detach();
  }
}
