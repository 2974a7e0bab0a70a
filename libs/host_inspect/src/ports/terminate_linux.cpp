#include "host_inspect/text.hpp"
#include "host_inspect/unique_fd.hpp"
#include "ports/terminate.hpp"
#include "processes/process_facts_linux.hpp"

#include <fmt/format.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

namespace host_inspect {

namespace {

// kill(0) would signal our own process group and a PID above INT_MAX would
// turn into a negative group id: neither is ever sent.
bool signallable(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX);
}

Error refused(std::uint32_t pid, int error) {
  if (error == EPERM) {
    return Error{fmt::format("Failed to terminate PID {}: {}", pid, std::strerror(error))};
  }
  return Error{fmt::format("Failed to terminate PID {}", pid)};
}

// The process of `holder` is the one at its PID now: same start time (when
// the scan read one).
bool same_process(const PortHolder& holder) {
  const auto stat = read_process_stat(holder.pid);
  return stat && stat->state != 'Z' &&
         (holder.start_time == 0 || stat->start_time == holder.start_time);
}

int send_through_pidfd(int fd, int signal) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
#else
  (void)fd;
  (void)signal;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

Result<void> terminate_process(std::uint32_t pid) {
  if (!signallable(pid) || ::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    return fail(fmt::format("Failed to terminate PID {}", pid));
  }
  return {};
}

Result<Ending> terminate_holder(const PortHolder& holder, const ProcessPin& pin) {
  if (!signallable(holder.pid)) {
    return tl::unexpected(refused(holder.pid, 0));
  }
  if (pin) {
    // The pidfd is the process the scan proved a holder: the signal reaches
    // it or nothing, whoever has its PID by now.
    if (!pinned_process_running(pin)) {
      return Ending::gone;
    }
    if (send_through_pidfd(static_cast<int>(pin.get()), SIGKILL) == 0) {
      return Ending::signalled;
    }
    if (errno == ESRCH) {
      return Ending::gone;
    }
    if (errno != ENOSYS) {
      return tl::unexpected(refused(holder.pid, errno));
    }
  }
  // No pidfd: the start time is checked, then a plain kill; the PID could
  // still be reused between the two, which only pidfds rule out.
  if (!same_process(holder)) {
    return Ending::gone;
  }
  if (::kill(static_cast<pid_t>(holder.pid), SIGKILL) != 0) {
    if (errno == ESRCH) {
      return Ending::gone;
    }
    return tl::unexpected(refused(holder.pid, errno));
  }
  return Ending::signalled;
}

void wait_for_pinned(const std::vector<const ProcessPin*>& pins, std::chrono::milliseconds limit) {
  std::vector<pollfd> waiting;
  for (const ProcessPin* pin : pins) {
    if (pin != nullptr && *pin) {
      waiting.push_back(pollfd{static_cast<int>(pin->get()), POLLIN, 0});
    }
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!waiting.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return;
    }
    const int ready = poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      return;
    }
    // A pidfd is readable once its process has ended.
    std::erase_if(waiting, [](const pollfd& entry) { return entry.revents != 0; });
  }
}

std::string why_holder_survives(const PortHolder& holder) {
  // "NSpid: 4242 1": the last PID is the one in the process's own namespace.
  const std::string path = fmt::format("/proc/{}/status", holder.pid);
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return {};
  }
  std::string text(4096, '\0');
  const ssize_t length = read(fd.get(), text.data(), text.size());
  if (length <= 0) {
    return {};
  }
  text.resize(static_cast<std::size_t>(length));
  for (const std::string_view line : split_lines(text)) {
    if (!line.starts_with("NSpid:")) {
      continue;
    }
    const auto fields = split_whitespace(line.substr(6));
    if (!fields.empty() && fields.back() == "1") {
      return "PID 1 of a PID namespace ignores the signal";
    }
  }
  return {};
}

std::vector<std::uint32_t> own_process_and_ancestors_here() {
  std::vector<std::uint32_t> chain;
  auto pid = static_cast<std::uint32_t>(getpid());
  // A chain is short; the bound only guards against a loop in what is read.
  while (pid != 0 && chain.size() < 4096) {
    chain.push_back(pid);
    const auto stat = read_process_stat(pid);
    if (!stat) {
      break;
    }
    pid = stat->parent;
  }
  return chain;
}

std::optional<PortHolder> parent_process(std::uint32_t pid) {
  const auto stat = read_process_stat(pid);
  if (!stat || stat->parent == 0) {
    return std::nullopt;
  }
  const UniqueFd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  PortHolder parent;
  parent.pid = stat->parent;
  parent.process_name = read_process_name(proc.get(), stat->parent);
  return parent;
}

}  // namespace host_inspect
