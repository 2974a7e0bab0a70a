// Listening sockets for tests: held by this process, or by a child process
// for tests that find and kill a port's owner. POSIX only (listener_posix.cpp);
// the Windows tests start tests/windows/port_holder.cpp instead.
#pragma once

#include "host_inspect/unique_fd.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace test_support {

// Where and how to listen.
struct ListenAddress {
  int family = AF_INET;
  const char* text = "127.0.0.1";
  std::uint32_t scope = 0;   // interface of a link-local IPv6 address
  bool dual_stack = false;   // IPv6 socket that also takes IPv4 (for ::ffff:a.b.c.d)
  bool free_bind = false;    // bind to an address no interface has
  bool inheritable = false;  // no close-on-exec
  std::uint16_t port = 0;    // 0: the kernel picks one
  bool share_port = false;   // SO_REUSEPORT
};

// A listening socket of this process, closed with its owner.
struct Listener {
  host_inspect::UniqueFd fd;
  std::uint16_t port = 0;
  void close_now() { fd.reset(); }
};

// A listener on `address`, or nothing when the system refuses it (errno tells why).
std::optional<Listener> try_listen(const ListenAddress& address);

// The same, and a test failure when it is refused.
Listener listen_on(const ListenAddress& address);

struct ListenerProcess {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// Forks a child that listens on `address` ("127.0.0.1" or "::1") at `port`
// (0: an ephemeral one), with SO_REUSEPORT when `share_port`, and waits until
// it listens. The child's image is this test executable.
ListenerProcess start_listener(const std::string& address, std::uint16_t port = 0,
                               bool share_port = false);

// A listener that is stopped when it goes out of scope, also when a test fails.
struct ScopedListener : ListenerProcess {
  explicit ScopedListener(ListenerProcess process) : ListenerProcess(process) {}
  ScopedListener(const ScopedListener&) = delete;
  ScopedListener& operator=(const ScopedListener&) = delete;
  ~ScopedListener();
};

// Waits up to `timeout_ms` for the child to end; true and its status when it did.
bool wait_for_exit(pid_t pid, int timeout_ms, int* status);

// Ends and reaps the child if it still runs.
void stop_listener(const ListenerProcess& listener);

// The file name of this test executable, as the system reports its image.
std::string own_image_name();

}  // namespace test_support
