#include "listener.hpp"

#include <gtest/gtest.h>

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

std::optional<Listener> try_listen(const ListenAddress& address) {
  Listener listener;
  listener.fd.reset(
      ::socket(address.family, SOCK_STREAM | (address.inheritable ? 0 : SOCK_CLOEXEC), 0));
  if (!listener.fd) {
    return std::nullopt;
  }
  const int fd = listener.fd.get();
  const int on = 1;
  if (address.share_port) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port);
    ::inet_pton(AF_INET, address.text, &in->sin_addr);
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    in6->sin6_scope_id = address.scope;
    ::inet_pton(AF_INET6, address.text, &in6->sin6_addr);
    const int v6only = address.dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    if (address.free_bind) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
    }
    length = sizeof *in6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 16) != 0) {
    return std::nullopt;
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  listener.port =
      ntohs(address.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return listener;
}

Listener listen_on(const ListenAddress& address) {
  auto listener = try_listen(address);
  if (!listener) {
    ADD_FAILURE() << "cannot listen on " << address.text << ": " << std::strerror(errno);
    return Listener{};
  }
  return std::move(*listener);
}

namespace {

// In the child: listen, report the port through `report`, then wait to be
// killed. Returns only on failure.
void listen_and_wait(const std::string& address, std::uint16_t port, bool share_port, int report) {
  ListenAddress where;
  where.family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  where.text = address.c_str();
  where.port = port;
  where.share_port = share_port;
  const auto listener = try_listen(where);
  if (!listener ||
      ::write(report, &listener->port, sizeof listener->port) != sizeof listener->port) {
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
