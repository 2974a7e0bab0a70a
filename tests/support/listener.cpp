#include "listener.hpp"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <signal.h>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

// In the child: bind and listen, report the port through `report`, then wait
// to be killed. Returns only on failure.
void listen_and_wait(const std::string& address, std::uint16_t port, bool share_port, int report) {
  const bool v6 = address.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (share_port) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 16) != 0) {
    return;
  }
  length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  const std::uint16_t bound = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  if (::write(report, &bound, sizeof bound) != sizeof bound) {
    return;
  }
  ::close(report);
  for (;;) {
    ::pause();
  }
}

}  // namespace

ListenerProcess start_listener(const std::string& address, std::uint16_t port, bool share_port) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // The child must not outlive the test, nor keep its output pipes open.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(report[0]);
    listen_and_wait(address, port, share_port, report[1]);
    ::_exit(1);
  }
  ::close(report[1]);
  std::uint16_t bound = 0;
  const ssize_t n = ::read(report[0], &bound, sizeof bound);
  ::close(report[0]);
  if (n != sizeof bound) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("listener on " + address + " did not start");
  }
  return ListenerProcess{pid, bound};
}

bool wait_for_exit(pid_t pid, int timeout_ms, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = ::waitpid(pid, status, WNOHANG);
    if (done == pid) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

ScopedListener::~ScopedListener() { stop_listener(*this); }

void stop_listener(const ListenerProcess& listener) {
  if (listener.pid > 0 && ::kill(listener.pid, SIGKILL) == 0) {
    ::waitpid(listener.pid, nullptr, 0);
  }
}

std::string own_image_name() {
  return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

}  // namespace test_support
