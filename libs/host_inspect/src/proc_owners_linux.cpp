#include "proc_owners_linux.hpp"

#include "host_inspect/text.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace host_inspect {

namespace {

constexpr std::uint32_t k_no_owner = UINT32_MAX;

// Buffer for one getdents64 call.
using DirentBuffer = std::array<char, 32768>;

// The shared state of one walk over /proc.
struct Walk {
  int proc_fd = -1;
  std::span<const std::uint64_t> inodes;
  // Lowest PID seen holding each inode, k_no_owner until one is seen.
  std::unique_ptr<std::atomic<std::uint32_t>[]> best;
  std::atomic<std::size_t> matched{0};
  std::vector<std::uint32_t> pids;  // ascending
  std::atomic<std::size_t> next_pid{0};
};

// Calls `visit(name)` for every entry of the directory `fd`, until it returns false.
template <typename Visit>
void for_each_entry(int fd, DirentBuffer& buffer, Visit&& visit) {
  for (;;) {
    const ssize_t got = getdents64(fd, buffer.data(), buffer.size());
    if (got <= 0) {
      return;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
      at += entry->d_reclen;
      if (!visit(static_cast<const char*>(entry->d_name))) {
        return;
      }
    }
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The inode in a link target "socket:[12345]"; nothing for other targets.
std::optional<std::uint64_t> socket_inode(std::string_view target) {
  constexpr std::string_view k_prefix = "socket:[";
  if (target.size() <= k_prefix.size() + 1 || !target.starts_with(k_prefix) ||
      target.back() != ']') {
    return std::nullopt;
  }
  return parse_unsigned<std::uint64_t>(
      target.substr(k_prefix.size(), target.size() - k_prefix.size() - 1));
}

void record_owner(Walk& walk, std::size_t index, std::uint32_t pid) {
  std::atomic<std::uint32_t>& slot = walk.best[index];
  std::uint32_t seen = slot.load(std::memory_order_relaxed);
  while (pid < seen) {
    if (slot.compare_exchange_weak(seen, pid, std::memory_order_relaxed)) {
      if (seen == k_no_owner) {
        walk.matched.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    }
  }
}

// True when nothing at `pid` or above can change the outcome: every socket has
// an owner whose PID is at most `pid`. Work is handed out in ascending PID
// order, so a thread that stops here leaves only higher PIDs undone.
bool settled_below(const Walk& walk, std::uint32_t pid) {
  if (walk.matched.load(std::memory_order_relaxed) < walk.inodes.size()) {
    return false;
  }
  for (std::size_t i = 0; i < walk.inodes.size(); ++i) {
    if (walk.best[i].load(std::memory_order_relaxed) > pid) {
      return false;
    }
  }
  return true;
}

// Reads the descriptor links of one process and records the wanted sockets.
void scan_process(Walk& walk, std::uint32_t pid, DirentBuffer& buffer) {
  std::array<char, 24> path{};
  *fmt::format_to_n(path.data(), path.size() - 1, "{}/fd", pid).out = '\0';
  const int dir = openat(walk.proc_fd, path.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return;  // gone, or not ours to read
  }
  for_each_entry(dir, buffer, [&](const char* name) {
    if (!is_digit(name[0])) {
      return true;
    }
    // A socket link is at most "socket:[" + 20 digits + "]"; longer targets
    // come back cut short and are no sockets.
    std::array<char, 32> target{};
    const ssize_t length = readlinkat(dir, name, target.data(), target.size());
    if (length < 0) {
      // Every link of a process is readable or none is; a closed descriptor
      // just vanished.
      return errno != EACCES && errno != EPERM;
    }
    const auto inode =
        socket_inode(std::string_view(target.data(), static_cast<std::size_t>(length)));
    if (!inode) {
      return true;
    }
    const auto found = std::lower_bound(walk.inodes.begin(), walk.inodes.end(), *inode);
    if (found != walk.inodes.end() && *found == *inode) {
      record_owner(walk, static_cast<std::size_t>(found - walk.inodes.begin()), pid);
    }
    return true;
  });
  close(dir);
}

void walk_processes(Walk& walk) {
  DirentBuffer buffer;
  for (;;) {
    const std::size_t index = walk.next_pid.fetch_add(1, std::memory_order_relaxed);
    if (index >= walk.pids.size()) {
      return;
    }
    const std::uint32_t pid = walk.pids[index];
    if (settled_below(walk, pid)) {
      return;
    }
    scan_process(walk, pid, buffer);
  }
}

std::vector<std::uint32_t> list_pids(int proc_fd) {
  std::vector<std::uint32_t> pids;
  DirentBuffer buffer;
  for_each_entry(proc_fd, buffer, [&](const char* name) {
    if (is_digit(name[0])) {
      if (const auto pid = parse_unsigned<std::uint32_t>(name)) {
        pids.push_back(*pid);
      }
    }
    return true;
  });
  std::sort(pids.begin(), pids.end());
  return pids;
}

// How many threads share the walk: enough to pay for starting them.
unsigned thread_count(std::size_t pid_count) {
  constexpr std::size_t k_pids_per_thread = 32;
  constexpr unsigned k_max_threads = 8;
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  const std::size_t wanted = std::max<std::size_t>(1, pid_count / k_pids_per_thread);
  return static_cast<unsigned>(std::min<std::size_t>({wanted, cores, k_max_threads}));
}

void run_walk(Walk& walk) {
  std::vector<std::thread> helpers;
  const unsigned count = thread_count(walk.pids.size());
  for (unsigned i = 1; i < count; ++i) {
    try {
      helpers.emplace_back([&walk] { walk_processes(walk); });
    } catch (const std::system_error&) {
      break;  // fewer threads, same result
    }
  }
  walk_processes(walk);
  for (auto& helper : helpers) {
    helper.join();
  }
}

std::optional<std::string> read_link(int dir, const char* path) {
  std::array<char, PATH_MAX> target{};
  const ssize_t length = readlinkat(dir, path, target.data(), target.size());
  if (length < 0) {
    return std::nullopt;
  }
  return std::string(target.data(), static_cast<std::size_t>(length));
}

std::optional<std::string> read_small_file(int dir, const char* path) {
  const int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::array<char, 64> text{};
  const ssize_t length = read(fd, text.data(), text.size());
  close(fd);
  if (length < 0) {
    return std::nullopt;
  }
  return std::string(text.data(), static_cast<std::size_t>(length));
}

std::string read_process_name(int proc_fd, std::uint32_t pid) {
  std::array<char, 32> path{};
  *fmt::format_to_n(path.data(), path.size() - 1, "{}/exe", pid).out = '\0';
  if (const auto target = read_link(proc_fd, path.data())) {
    return image_name_from_exe_target(*target);
  }
  *fmt::format_to_n(path.data(), path.size() - 1, "{}/comm", pid).out = '\0';
  if (auto comm = read_small_file(proc_fd, path.data())) {
    if (!comm->empty() && comm->back() == '\n') {
      comm->pop_back();
    }
    return *comm;
  }
  return "Unknown";
}

}  // namespace

std::string image_name_from_exe_target(std::string_view target) {
  constexpr std::string_view k_deleted = " (deleted)";
  if (target.ends_with(k_deleted)) {
    target.remove_suffix(k_deleted.size());
  }
  const std::size_t slash = target.rfind('/');
  if (slash != std::string_view::npos) {
    target.remove_prefix(slash + 1);
  }
  return std::string(target);
}

std::vector<SocketOwner> find_socket_owners(std::span<const std::uint64_t> inodes) {
  std::vector<SocketOwner> owners(inodes.size());
  if (inodes.empty()) {
    return owners;
  }
  const int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) {
    return owners;
  }
  Walk walk;
  walk.proc_fd = proc_fd;
  walk.inodes = inodes;
  walk.best = std::make_unique<std::atomic<std::uint32_t>[]>(inodes.size());
  for (std::size_t i = 0; i < inodes.size(); ++i) {
    walk.best[i].store(k_no_owner, std::memory_order_relaxed);
  }
  walk.pids = list_pids(proc_fd);
  run_walk(walk);

  // Names only for the processes that own something, each read once.
  std::unordered_map<std::uint32_t, std::string> names;
  for (std::size_t i = 0; i < inodes.size(); ++i) {
    const std::uint32_t pid = walk.best[i].load(std::memory_order_relaxed);
    if (pid == k_no_owner) {
      continue;
    }
    auto known = names.find(pid);
    if (known == names.end()) {
      known = names.emplace(pid, read_process_name(proc_fd, pid)).first;
    }
    owners[i] = SocketOwner{pid, known->second};
  }
  close(proc_fd);
  return owners;
}

}  // namespace host_inspect
