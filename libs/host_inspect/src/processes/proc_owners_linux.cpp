#include "processes/proc_owners_linux.hpp"

#include "host_inspect/unique_fd.hpp"
#include "processes/fd_walk_linux.hpp"
#include "processes/proc_files_linux.hpp"
#include "processes/process_facts_linux.hpp"
#include "processes/process_tree_linux.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace host_inspect {

namespace {

// The lowest-PID owner of each socket (the walk that stops early) and every
// descendant of those owners, sorted: where the other holders of a socket
// are found but for one passed on through a UNIX socket. The processes the
// walk could not read are added to `unreadable`.
std::vector<std::uint32_t> owners_and_descendants(int proc_fd,
                                                  std::span<const std::uint64_t> inodes,
                                                  std::vector<std::uint32_t>& unreadable) {
  LowestHolders lowest = walk_lowest_holders(proc_fd, inodes);
  unreadable = std::move(lowest.unreadable);
  std::vector<std::uint32_t> pids;
  for (const std::uint32_t pid : lowest.pids) {
    if (pid != k_no_holder) {
      pids.push_back(pid);
    }
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return with_descendants(std::move(pids));
}

// Whether descriptor `fd` of `pid` is the socket `inode` now.
bool still_holds(int proc_fd, std::uint32_t pid, std::uint32_t fd, std::uint64_t inode) {
  std::array<char, 48> path{};
  *fmt::format_to_n(path.data(), path.size() - 1, "{}/fd/{}", pid, fd).out = '\0';
  const auto target = read_link_text(proc_fd, path.data());
  return target && *target == fmt::format("socket:[{}]", inode);
}

// The start time of `pid` while it runs (not a zombie); nothing otherwise.
std::optional<std::uint64_t> running_start_time(std::uint32_t pid) {
  const auto stat = read_process_stat(pid);
  if (!stat || stat->state == 'Z') {
    return std::nullopt;
  }
  return stat->start_time;
}

// Proves `pid` a holder of the sockets its `held` entries name (a run of the
// walk's findings for this PID): a pin is taken first, each descriptor is
// read again, the facts are read, and the pin must still run at the end.
// Without pidfds the start time, read before and after, stands in for the
// pin. Keeps in `indexes` the sockets it still holds; nothing when none, or
// when the process ended meanwhile.
std::optional<HolderProcess> prove_holder(int proc_fd, std::uint32_t pid,
                                          std::span<const HeldSocket> held,
                                          std::span<const std::uint64_t> inodes,
                                          std::vector<std::size_t>& indexes) {
  HolderProcess process;
  process.pid = pid;
  process.pin = pin_process(pid);
  if (!process.pin && errno != ENOSYS && errno != EMFILE && errno != ENFILE) {
    return std::nullopt;  // gone, or the PID is a thread's by now
  }
  const std::optional<std::uint64_t> before = process.pin ? std::nullopt : running_start_time(pid);
  if (!process.pin && !before) {
    return std::nullopt;  // gone
  }
  indexes.clear();
  for (const HeldSocket& entry : held) {
    if (still_holds(proc_fd, pid, entry.fd, inodes[entry.index]) &&
        (indexes.empty() || indexes.back() != entry.index)) {
      indexes.push_back(entry.index);
    }
  }
  if (indexes.empty()) {
    return std::nullopt;
  }
  process.process_name = read_process_name(proc_fd, pid);
  process.command_line = read_command_line(proc_fd, pid);
  process.uid = read_real_uid(proc_fd, pid);
  process.container_id = read_container_id(proc_fd, pid);
  const auto start = running_start_time(pid);
  process.start_time = start.value_or(0);
  const bool ran_throughout =
      process.pin ? pinned_process_running(process.pin) : start.has_value() && start == before;
  if (!ran_throughout || !start) {
    return std::nullopt;
  }
  return process;
}

}  // namespace

SocketHolders find_socket_holders(std::span<const std::uint64_t> inodes, HolderSearch search,
                                  bool keep_pins) {
  SocketHolders out;
  out.of_socket.resize(inodes.size());
  if (inodes.empty()) {
    return out;
  }
  const UniqueFd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) {
    return out;
  }
  std::optional<std::vector<std::uint32_t>> pids;
  if (search == HolderSearch::owners_and_descendants) {
    pids = owners_and_descendants(proc.get(), inodes, out.unreadable);
  }
  EveryHolder every = walk_every_holder(proc.get(), inodes, std::move(pids));
  out.unreadable.insert(out.unreadable.end(), every.unreadable.begin(), every.unreadable.end());
  std::sort(out.unreadable.begin(), out.unreadable.end());
  out.unreadable.erase(std::unique(out.unreadable.begin(), out.unreadable.end()),
                       out.unreadable.end());

  // The findings are sorted by socket first: gather each PID's.
  std::vector<HeldSocket> found = std::move(every.found);
  std::sort(found.begin(), found.end(), [](const HeldSocket& a, const HeldSocket& b) {
    return std::tie(a.pid, a.index, a.fd) < std::tie(b.pid, b.index, b.fd);
  });
  std::vector<std::size_t> indexes;
  for (auto run = found.begin(); run != found.end();) {
    const std::uint32_t pid = run->pid;
    const auto end =
        std::find_if(run, found.end(), [pid](const HeldSocket& entry) { return entry.pid != pid; });
    auto process = prove_holder(
        proc.get(), pid, std::span<const HeldSocket>(&*run, static_cast<std::size_t>(end - run)),
        inodes, indexes);
    run = end;
    if (!process) {
      continue;
    }
    if (!keep_pins) {
      process->pin = ProcessPin();
    }
    for (const std::size_t index : indexes) {
      out.of_socket[index].push_back(out.processes.size());
    }
    out.processes.push_back(std::move(*process));
  }
  return out;
}

std::vector<SocketOwner> find_socket_owners(std::span<const std::uint64_t> inodes) {
  std::vector<SocketOwner> owners(inodes.size());
  if (inodes.empty()) {
    return owners;
  }
  const UniqueFd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) {
    return owners;
  }
  const std::vector<std::uint32_t> lowest = walk_lowest_holders(proc.get(), inodes).pids;

  // Names only for the processes that own something, each read once.
  std::unordered_map<std::uint32_t, std::string> names;
  for (std::size_t i = 0; i < inodes.size(); ++i) {
    const std::uint32_t pid = lowest[i];
    if (pid == k_no_holder) {
      continue;
    }
    auto known = names.find(pid);
    if (known == names.end()) {
      known = names.emplace(pid, read_process_name(proc.get(), pid)).first;
    }
    owners[i] = SocketOwner{pid, known->second};
  }
  return owners;
}

}  // namespace host_inspect
