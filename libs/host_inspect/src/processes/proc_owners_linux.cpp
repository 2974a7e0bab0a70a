#include "processes/proc_owners_linux.hpp"

#include "host_inspect/unique_fd.hpp"
#include "processes/fd_walk_linux.hpp"
#include "processes/process_facts_linux.hpp"
#include "processes/process_tree_linux.hpp"

#include <fcntl.h>
#include <optional>
#include <unordered_map>
#include <utility>

namespace host_inspect {

namespace {

// The lowest-PID owner of each socket (the walk that stops early) and every
// descendant of those owners, sorted: where the other holders of a socket
// are found but for one passed on through a UNIX socket.
std::vector<std::uint32_t> owners_and_descendants(std::span<const std::uint64_t> inodes) {
  std::vector<std::uint32_t> pids;
  for (const auto& owner : find_socket_owners(inodes)) {
    if (owner.pid != 0) {
      pids.push_back(owner.pid);
    }
  }
  return with_descendants(std::move(pids));
}

}  // namespace

std::vector<SocketHolders> find_socket_holders(std::span<const std::uint64_t> inodes,
                                               HolderSearch search) {
  std::vector<SocketHolders> holders(inodes.size());
  if (inodes.empty()) {
    return holders;
  }
  const UniqueFd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) {
    return holders;
  }
  std::optional<std::vector<std::uint32_t>> pids;
  if (search == HolderSearch::owners_and_descendants) {
    pids = owners_and_descendants(inodes);
  }
  std::unordered_map<std::uint32_t, HolderProcess> details;
  for (const auto& [index, pid] : walk_every_holder(proc.get(), inodes, std::move(pids))) {
    auto known = details.find(pid);
    if (known == details.end()) {
      HolderProcess process;
      process.pid = pid;
      process.process_name = read_process_name(proc.get(), pid);
      process.command_line = read_command_line(proc.get(), pid);
      if (const auto stat = read_process_stat(pid)) {
        process.start_time = stat->start_time;
      }
      known = details.emplace(pid, std::move(process)).first;
    }
    holders[index].push_back(known->second);
  }
  return holders;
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
  const std::vector<std::uint32_t> lowest = walk_lowest_holders(proc.get(), inodes);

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
