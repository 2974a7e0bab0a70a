// owner-victim: starts one process listening on a port, for `kill` tools to end.
//
//   owner-victim PORT GUARDIAN_PID PID_FILE
//
// Forks a child in a session of its own that listens on 127.0.0.1:PORT,
// appends the child's PID to PID_FILE, and exits once the child listens, so
// that hyperfine's --prepare can start a fresh victim before every timed run.
// The child holds the port until it is killed, and exits by itself when the
// process GUARDIAN_PID ends (the benchmark script), so that no victim outlives
// the benchmark. Fails (status 1) when the port stays taken for two seconds.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>

namespace {

// Tries to bind, a millisecond apart, before the port counts as taken.
constexpr int k_bind_attempts = 2000;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "owner-victim: %s: %s\n", what, std::strerror(errno));
  _exit(1);
}

int listen_on(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    die("socket");
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The victim before may still be on its way out: a kill(2) returns before
  // the process it signals has closed its sockets.
  for (int attempt = 0; bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
       ++attempt) {
    if (errno != EADDRINUSE || attempt == k_bind_attempts) {
      die("bind");
    }
    usleep(1000);
  }
  if (listen(fd, 16) != 0) {
    die("listen");
  }
  return fd;
}

// The child: listen, report, then wait for the guardian to end.
[[noreturn]] void be_victim(int port, pid_t guardian, int ready) {
  setsid();
  const int guard = static_cast<int>(syscall(SYS_pidfd_open, guardian, 0));
  if (guard < 0) {
    die("pidfd_open of the guardian");
  }
  listen_on(port);
  // Hold no end of the caller's pipes: hyperfine waits for them to close.
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  dup2(null, STDIN_FILENO);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  close(null);
  const pid_t self = getpid();
  if (write(ready, &self, sizeof self) != sizeof self) {
    _exit(1);
  }
  close(ready);
  pollfd wait_for{guard, POLLIN, 0};
  while (poll(&wait_for, 1, -1) < 0 && errno == EINTR) {
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: owner-victim PORT GUARDIAN_PID PID_FILE\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const pid_t guardian = static_cast<pid_t>(std::atoi(argv[2]));
  if (port <= 0 || port > 65535 || guardian <= 0) {
    std::fprintf(stderr, "owner-victim: bad port or guardian PID\n");
    return 2;
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    die("pipe2");
  }
  const pid_t child = fork();
  if (child < 0) {
    die("fork");
  }
  if (child == 0) {
    close(ready[0]);
    be_victim(port, guardian, ready[1]);
  }
  close(ready[1]);
  pid_t victim = 0;
  if (read(ready[0], &victim, sizeof victim) != sizeof victim) {
    std::fprintf(stderr, "owner-victim: the victim did not come up on port %d\n", port);
    return 1;
  }
  FILE* pids = std::fopen(argv[3], "a");
  if (pids == nullptr || std::fprintf(pids, "%d\n", static_cast<int>(victim)) < 0 ||
      std::fclose(pids) != 0) {
    die("writing the PID file");
  }
  return 0;
}
