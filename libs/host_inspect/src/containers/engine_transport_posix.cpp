// The engine's Unix socket, non-blocking, every wait a poll that looks at
// the deadline and the cancel flags between slices.
#include "containers/engine_transport.hpp"
#include "host_inspect/unique_fd.hpp"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <poll.h>

namespace host_inspect {

// Completes the type that the header only declares, so callers hold a connection without knowing
// the platform's handle.
struct EngineConnection {
  UniqueFd fd;
};

// Defined here because delete needs the complete type; destroying the UniqueFd closes the socket.
void EngineConnectionDeleter::operator()(EngineConnection* connection) const { delete connection; }

namespace {

// Takes the error number as an argument so that callers can pass a value saved before another call
// changes errno.
EngineError broken(std::string_view what, const std::string& path, int error_number) {
  return EngineError{EngineFault::broken, fmt::format("Cannot {} the engine at {}: {}", what, path,
                                                      system_message(error_number))};
}

// Waits until `fd` is ready for `events`; none when it is, else why not.
std::optional<EngineError> wait_for(int fd, short events, const EngineDeadline& deadline) {
  for (;;) {
    // Checked before each poll, so a deadline that has already passed ends the wait even if the
    // socket is ready.
    if (const WaitEnd why = deadline.check(); why != WaitEnd::none) {
      return deadline_error(deadline, why);
    }
    pollfd watched{fd, events, 0};
    // Sleeps for one slice at most. A timeout (0) or an interrupted poll goes round the loop and
    // looks at the deadline again.
    const int ready = ::poll(&watched, 1, static_cast<int>(deadline.next_wait().count()));
    // Poll also reports errors and hang-ups this way; the caller's next socket call then brings
    // out the actual result.
    if (ready > 0) {
      return std::nullopt;
    }
    if (ready < 0 && errno != EINTR) {
      return EngineError{EngineFault::broken,
                         "Cannot wait for the engine: " + system_message(errno)};
    }
  }
}

}  // namespace

EngineResult<EngineStream> connect_engine(const std::string& path, const EngineDeadline& deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a closing zero, which the zeroed `address` already holds, so
  // memcpy need not write one. Such a path counts as unreachable, the fault for which the client
  // is used instead.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    return tl::unexpected(EngineError{EngineFault::unreachable, "no usable socket path"});
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // Non-blocking, so that no call on the socket outlasts the deadline; close-on-exec keeps it out
  // of programs this process starts.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    return tl::unexpected(broken("open a socket for", path, errno));
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // Saved at once, because later calls may overwrite errno.
    const int error_number = errno;
    if (error_number == ENOENT || error_number == ECONNREFUSED || error_number == ENOTDIR ||
        error_number == EACCES) {
      // Nobody serves there: the client answers instead.
      return tl::unexpected(EngineError{EngineFault::unreachable, system_message(error_number)});
    }
    if (error_number != EAGAIN && error_number != EINPROGRESS) {
      return tl::unexpected(broken("connect to", path, error_number));
    }
    // A backlog that is full: wait for the engine to take the connection.
    if (auto failed = wait_for(fd.get(), POLLOUT, deadline)) {
      return tl::unexpected(std::move(*failed));
    }
    int status = 0;
    socklen_t length = sizeof(status);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &status, &length) != 0 || status != 0) {
      return tl::unexpected(broken("connect to", path, status != 0 ? status : errno));
    }
  }
  // Ownership moves to the connection here; on the error returns above, the UniqueFd closes the
  // socket itself.
  return EngineStream(new EngineConnection{std::move(fd)});
}

EngineResult<void> write_engine(EngineConnection& connection, std::string_view bytes,
                                const EngineDeadline& deadline) {
  // A send may take only part: if 400 of 1000 bytes go, the next turn sends the other 600. Empty
  // `bytes` succeed without touching the socket.
  while (!bytes.empty()) {
    const ssize_t written =
        ::send(connection.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    // The deadline is looked at only when a send could not proceed. An interrupted call takes the
    // same path and is then tried again.
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (auto failed = wait_for(connection.fd.get(), POLLOUT, deadline)) {
        return tl::unexpected(std::move(*failed));
      }
      continue;
    }
    return tl::unexpected(
        EngineError{EngineFault::broken, "Cannot write to the engine: " + system_message(errno)});
  }
  return {};
}

EngineResult<std::size_t> read_engine(EngineConnection& connection, std::span<char> buffer,
                                      const EngineDeadline& deadline) {
  for (;;) {
    // Reads before waiting, so bytes that have already arrived are returned without a poll or a
    // look at the deadline.
    const ssize_t got = ::recv(connection.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    // 0 means the engine closed its end. An empty buffer would give 0 as well, so callers must
    // pass one with room.
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return tl::unexpected(EngineError{EngineFault::broken,
                                        "Cannot read from the engine: " + system_message(errno)});
    }
    if (auto failed = wait_for(connection.fd.get(), POLLIN, deadline)) {
      return tl::unexpected(std::move(*failed));
    }
  }
}

}  // namespace host_inspect
