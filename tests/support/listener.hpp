// Listening sockets held by child processes of the test, for tests that find
// and kill a port's owner.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace test_support {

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
