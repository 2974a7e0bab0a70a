#include "proc_owners_linux.hpp"

#include "host_inspect/text.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace host_inspect {

namespace {

constexpr std::uint32_t k_no_owner = UINT32_MAX;

// A process with this many descriptors has its links read by every thread of
// the walk, not by the one that came to it.
constexpr std::size_t k_shared_process_fds = 1024;

// Descriptor numbers tried at a time by one thread in a shared process.
constexpr std::size_t k_shared_slice = 128;

// A shared process is read by trying every descriptor number below the size
// of its descriptor table, which pays only while the table is not much larger
// than the number of descriptors open in it.
constexpr std::size_t k_max_table_per_open_fd = 4;

// Buffer for one getdents64 call.
using DirentBuffer = std::array<char, 32768>;

// A process whose links several threads read, a slice of descriptor numbers
// at a time. Listing a directory of thousands of descriptors would take one
// thread as long as reading their links takes all of them, so numbers are
// tried without a listing. The last thread to let go of it closes its directory.
struct SharedProcess {
  std::uint32_t pid = 0;
  int dir = -1;
  std::size_t fd_count = 0;           // descriptors open, as the kernel counted them
  std::size_t fd_limit = 0;           // every descriptor number is below this
  std::atomic<std::size_t> next{0};   // next descriptor number to try
  std::atomic<std::size_t> found{0};  // descriptors found so far

  SharedProcess() = default;
  SharedProcess(const SharedProcess&) = delete;
  SharedProcess& operator=(const SharedProcess&) = delete;
  ~SharedProcess() { close(dir); }
};

// The shared state of one walk over /proc.
struct Walk {
  int proc_fd = -1;
  // The kernel gives the number of open descriptors as the size of
  // /proc/<pid>/fd (Linux 6.2 on), which lets empty ones (kernel threads) be
  // passed over without opening them.
  bool fd_count_in_size = false;
  unsigned threads = 1;
  std::span<const std::uint64_t> inodes;
  // Lowest PID seen holding each inode, k_no_owner until one is seen.
  std::unique_ptr<std::atomic<std::uint32_t>[]> best;
  std::atomic<std::size_t> matched{0};
  std::vector<std::uint32_t> pids;  // ascending
  std::atomic<std::size_t> next_pid{0};

  std::mutex shared_mutex;
  std::vector<std::shared_ptr<SharedProcess>> shared;  // guarded by shared_mutex
  std::atomic<bool> any_shared{false};
  std::condition_variable shared_changed;  // a process shared, or `scanning` down to 0
  std::atomic<unsigned> scanning{0};       // threads scanning a process of their own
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

enum class LinkRead { k_read, k_missing, k_denied };

// Reads one descriptor link of `pid` and records it when it is a wanted socket.
LinkRead read_descriptor(Walk& walk, int dir, const char* name, std::uint32_t pid) {
  // A socket link is at most "socket:[" + 20 digits + "]"; longer targets come
  // back cut short and are no sockets.
  std::array<char, 32> target{};
  const ssize_t length = readlinkat(dir, name, target.data(), target.size());
  if (length < 0) {
    // Every link of a process is readable or none is; any other failure is a
    // descriptor that is not open (or was just closed).
    return errno == EACCES || errno == EPERM ? LinkRead::k_denied : LinkRead::k_missing;
  }
  const auto inode =
      socket_inode(std::string_view(target.data(), static_cast<std::size_t>(length)));
  if (!inode) {
    return LinkRead::k_read;
  }
  const auto found = std::lower_bound(walk.inodes.begin(), walk.inodes.end(), *inode);
  if (found != walk.inodes.end() && *found == *inode) {
    record_owner(walk, static_cast<std::size_t>(found - walk.inodes.begin()), pid);
  }
  return LinkRead::k_read;
}

// Reads slices of a shared process's links until none are left: all its
// numbers are tried, or as many descriptors found as it has open.
void read_shared_slices(Walk& walk, SharedProcess& process) {
  for (;;) {
    const std::size_t begin = process.next.fetch_add(k_shared_slice, std::memory_order_relaxed);
    if (begin >= process.fd_limit ||
        process.found.load(std::memory_order_relaxed) >= process.fd_count ||
        settled_below(walk, process.pid)) {
      return;
    }
    const std::size_t end = std::min(begin + k_shared_slice, process.fd_limit);
    std::size_t found = 0;
    for (std::size_t fd = begin; fd < end; ++fd) {
      std::array<char, 24> name{};
      *fmt::format_to_n(name.data(), name.size() - 1, "{}", fd).out = '\0';
      const LinkRead read = read_descriptor(walk, process.dir, name.data(), process.pid);
      if (read == LinkRead::k_denied) {
        process.next.store(process.fd_limit, std::memory_order_relaxed);
        return;
      }
      found += read == LinkRead::k_read ? 1 : 0;
    }
    process.found.fetch_add(found, std::memory_order_relaxed);
  }
}

void withdraw_shared(Walk& walk, const SharedProcess& process) {
  const std::lock_guard lock(walk.shared_mutex);
  std::erase_if(walk.shared, [&](const auto& entry) { return entry.get() == &process; });
  walk.any_shared.store(!walk.shared.empty(), std::memory_order_relaxed);
}

// Joins in on the shared processes that still have links left.
void help_shared(Walk& walk) {
  while (walk.any_shared.load(std::memory_order_relaxed)) {
    std::shared_ptr<SharedProcess> process;
    {
      const std::lock_guard lock(walk.shared_mutex);
      if (walk.shared.empty()) {
        return;
      }
      process = walk.shared.back();
    }
    read_shared_slices(walk, *process);
    withdraw_shared(walk, *process);
  }
}

// Offers a large process to the other threads and reads it with them; takes
// over `dir`.
void scan_shared(Walk& walk, std::uint32_t pid, int dir, std::size_t fd_count,
                 std::size_t fd_limit) {
  auto process = std::make_shared<SharedProcess>();
  process->pid = pid;
  process->dir = dir;
  process->fd_count = fd_count;
  process->fd_limit = fd_limit;
  {
    const std::lock_guard lock(walk.shared_mutex);
    walk.shared.push_back(process);
    walk.any_shared.store(true, std::memory_order_relaxed);
    walk.shared_changed.notify_all();
  }
  read_shared_slices(walk, *process);
  withdraw_shared(walk, *process);
}

// The size of the descriptor table of `pid` (FDSize in its status); 0 when
// it cannot be read.
std::size_t read_fd_table_size(int proc_fd, std::uint32_t pid) {
  std::array<char, 24> path{};
  *fmt::format_to_n(path.data(), path.size() - 1, "{}/status", pid).out = '\0';
  const int fd = openat(proc_fd, path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  std::array<char, 4096> text{};
  const ssize_t length = read(fd, text.data(), text.size());
  close(fd);
  if (length <= 0) {
    return 0;
  }
  constexpr std::string_view k_field = "\nFDSize:";
  std::string_view status(text.data(), static_cast<std::size_t>(length));
  const std::size_t at = status.find(k_field);
  if (at == std::string_view::npos) {
    return 0;
  }
  status.remove_prefix(at + k_field.size());
  status.remove_prefix(std::min(status.find_first_not_of(" \t"), status.size()));
  return parse_unsigned<std::uint32_t>(status.substr(0, status.find('\n'))).value_or(0);
}

// Reads the descriptor links of one process and records the wanted sockets.
void scan_process(Walk& walk, std::uint32_t pid, DirentBuffer& buffer) {
  std::array<char, 24> path{};
  *fmt::format_to_n(path.data(), path.size() - 1, "{}/fd", pid).out = '\0';
  std::size_t fd_count = 0;
  if (walk.fd_count_in_size) {
    struct stat status {};
    if (fstatat(walk.proc_fd, path.data(), &status, 0) != 0 || status.st_size <= 0) {
      return;  // gone, or holds no descriptors
    }
    fd_count = static_cast<std::size_t>(status.st_size);
  }
  const int dir = openat(walk.proc_fd, path.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return;  // gone, or not ours to read
  }
  if (walk.threads > 1 && fd_count >= k_shared_process_fds) {
    const std::size_t table = read_fd_table_size(walk.proc_fd, pid);
    if (table != 0 && table <= fd_count * k_max_table_per_open_fd) {
      scan_shared(walk, pid, dir, fd_count, table);
      return;
    }
  }
  std::size_t seen = 0;
  for_each_entry(dir, buffer, [&](const char* name) {
    if (!is_digit(name[0])) {
      return true;
    }
    ++seen;
    // With the count known, the directory needs no second read to find its end.
    return read_descriptor(walk, dir, name, pid) != LinkRead::k_denied && seen != fd_count;
  });
  close(dir);
}

// Once the processes are all handed out, a thread stays to help with shared
// ones until no thread is left that could still share one.
void help_until_done(Walk& walk) {
  std::unique_lock lock(walk.shared_mutex);
  for (;;) {
    if (!walk.shared.empty()) {
      const std::shared_ptr<SharedProcess> process = walk.shared.back();
      lock.unlock();
      read_shared_slices(walk, *process);
      withdraw_shared(walk, *process);
      lock.lock();
    } else if (walk.scanning.load(std::memory_order_relaxed) == 0) {
      return;
    } else {
      walk.shared_changed.wait(lock);
    }
  }
}

void walk_processes(Walk& walk) {
  DirentBuffer buffer;
  for (;;) {
    help_shared(walk);
    // Counted before the PID is taken, so that no thread leaves while one
    // that might still share a process is at work.
    walk.scanning.fetch_add(1, std::memory_order_relaxed);
    const std::size_t index = walk.next_pid.fetch_add(1, std::memory_order_relaxed);
    const bool more = index < walk.pids.size() && !settled_below(walk, walk.pids[index]);
    if (more) {
      scan_process(walk, walk.pids[index], buffer);
    }
    if (walk.scanning.fetch_sub(1, std::memory_order_relaxed) == 1) {
      const std::lock_guard lock(walk.shared_mutex);
      walk.shared_changed.notify_all();
    }
    if (!more) {
      help_until_done(walk);
      return;
    }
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

// How many threads share the walk: one per 48 processes, so that each pays
// for its start (a few hundred microseconds), and no more than 6: past that,
// threads reading one process's links mostly wait for each other.
unsigned thread_count(std::size_t pid_count) {
  constexpr std::size_t k_pids_per_thread = 48;
  constexpr unsigned k_max_threads = 6;
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  const std::size_t wanted = std::max<std::size_t>(1, pid_count / k_pids_per_thread);
  return static_cast<unsigned>(std::min<std::size_t>({wanted, cores, k_max_threads}));
}

void run_walk(Walk& walk) {
  std::vector<std::thread> helpers;
  walk.threads = thread_count(walk.pids.size());
  for (unsigned i = 1; i < walk.threads; ++i) {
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
    return printable_name(image_name_from_exe_target(*target));
  }
  *fmt::format_to_n(path.data(), path.size() - 1, "{}/comm", pid).out = '\0';
  if (auto comm = read_small_file(proc_fd, path.data())) {
    if (!comm->empty() && comm->back() == '\n') {
      comm->pop_back();
    }
    return printable_name(*comm);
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
  struct stat own {};
  walk.fd_count_in_size = fstatat(proc_fd, "self/fd", &own, 0) == 0 && own.st_size > 0;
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
