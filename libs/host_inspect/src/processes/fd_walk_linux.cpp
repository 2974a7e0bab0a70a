#include "processes/fd_walk_linux.hpp"

#include "host_inspect/text.hpp"
#include "host_inspect/unique_fd.hpp"
#include "host_inspect/work_pool.hpp"
#include "processes/proc_files_linux.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>

namespace host_inspect {

namespace {

// A process with this many descriptors is read number by number, without
// listing its directory (which alone costs about as much as reading the
// descriptors), by every thread of the walk at once.
constexpr std::size_t k_large_process_fds = 1024;

// Trying every number below the size of a descriptor table pays only while
// the table is not much larger than the number of descriptors open in it.
constexpr std::size_t k_max_table_per_open_fd = 4;

// Descriptor numbers of a large process tried at a time by one thread.
constexpr std::size_t k_slice = 128;

// Threads reading one large process at once: past three, they mostly wait
// for each other on the process's lock (measured in bench/README.md, "How
// the scan spends its time").
constexpr unsigned k_readers_per_process = 3;

// Descriptors per pool thread asked to join the walk: starting one costs
// about as much as reading twenty descriptors (bench/README.md, "How the
// scan spends its time"), so one is asked for only where there are ten times
// that to read.
constexpr std::size_t k_fds_per_thread = 200;

// Processes per thread, where the number of open files cannot be read.
constexpr std::size_t k_pids_per_thread = 48;

// A process with a large descriptor table, read a slice of numbers at a time
// by whichever threads of the walk are free.
struct LargeProcess {
  std::uint32_t pid = 0;
  UniqueFd dir;                      // its /proc/<pid>/fd
  std::size_t end = 0;               // every descriptor number is below this
  std::atomic<std::size_t> next{0};  // next number to try
  std::atomic<unsigned> readers{0};  // threads reading it
};

// The shared state of one walk over /proc.
struct Walk {
  int proc_fd = -1;
  // The kernel gives the number of open descriptors as the size of
  // /proc/<pid>/fd (Linux 6.2 on), which lets empty ones (kernel threads) be
  // passed over without opening them, and large ones be told apart.
  bool fd_count_in_size = false;
  std::span<const std::uint64_t> inodes;
  // Lowest PID seen holding each inode, k_no_holder until one is seen.
  std::unique_ptr<std::atomic<std::uint32_t>[]> best;
  std::atomic<std::size_t> matched{0};
  std::vector<std::uint32_t> pids;  // ascending
  std::atomic<std::size_t> next_pid{0};

  std::mutex mutex;
  std::deque<LargeProcess> large;  // guarded by mutex; only grows
  std::atomic<std::size_t> large_count{0};
  std::vector<PoolWork> helpers;  // guarded by mutex

  // Every holder wanted, not only the lowest PID: the walk goes to the end
  // and each (inode index, PID) found is kept here.
  bool every_holder = false;
  std::mutex found_mutex;
  std::vector<HeldSocket> found;  // guarded by found_mutex

  // Processes whose descriptors were not ours to read.
  std::mutex unreadable_mutex;
  std::vector<std::uint32_t> unreadable;  // guarded by unreadable_mutex
};

void record_unreadable(Walk& walk, std::uint32_t pid) {
  try {
    const std::lock_guard lock(walk.unreadable_mutex);
    walk.unreadable.push_back(pid);
  } catch (const std::bad_alloc&) {
    // Said of fewer processes; the walk goes on.
  }
}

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
      if (seen == k_no_holder) {
        walk.matched.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    }
  }
}

// Records `pid` as a holder of the socket `inode` (its descriptor `fd`) when
// it is a wanted one.
void record_socket(Walk& walk, std::uint64_t inode, std::uint32_t pid, std::uint32_t fd) {
  const auto found = std::lower_bound(walk.inodes.begin(), walk.inodes.end(), inode);
  if (found != walk.inodes.end() && *found == inode) {
    const auto index = static_cast<std::size_t>(found - walk.inodes.begin());
    if (walk.every_holder) {
      const std::lock_guard lock(walk.found_mutex);
      walk.found.push_back(HeldSocket{index, pid, fd});
      return;
    }
    record_owner(walk, index, pid);
  }
}

// True when nothing at `pid` or above can change the outcome: every socket has
// an owner whose PID is at most `pid`. Work is handed out in ascending PID
// order, so a thread that stops here leaves only higher PIDs undone.
bool settled_below(const Walk& walk, std::uint32_t pid) {
  if (walk.every_holder || walk.matched.load(std::memory_order_relaxed) < walk.inodes.size()) {
    return false;
  }
  for (std::size_t i = 0; i < walk.inodes.size(); ++i) {
    if (walk.best[i].load(std::memory_order_relaxed) > pid) {
      return false;
    }
  }
  return true;
}

// Reads the /proc link of descriptor `name` (numbered `fd`) of `pid` and
// records it when it is a wanted socket. False when the process's links are
// not ours to read.
bool read_link(Walk& walk, int dir, const char* name, std::uint32_t fd, std::uint32_t pid) {
  // A socket link is at most "socket:[" + 20 digits + "]"; longer targets come
  // back cut short and are no sockets.
  std::array<char, 32> target{};
  const ssize_t length = readlinkat(dir, name, target.data(), target.size());
  if (length < 0) {
    // Every link of a process is readable or none is; any other failure is a
    // descriptor that is not open (or was just closed).
    if (errno == EACCES || errno == EPERM) {
      record_unreadable(walk, pid);
      return false;
    }
    return true;
  }
  if (const auto inode =
          socket_inode(std::string_view(target.data(), static_cast<std::size_t>(length)))) {
    record_socket(walk, *inode, pid, fd);
  }
  return true;
}

// The size of the descriptor table of `pid` (FDSize in its status); 0 when
// it cannot be read. Every descriptor number is below it.
std::size_t read_fd_table_size(int proc_fd, std::uint32_t pid) {
  std::array<char, 24> path{};
  *fmt::format_to_n(path.data(), path.size() - 1, "{}/status", pid).out = '\0';
  const UniqueFd fd(openat(proc_fd, path.data(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return 0;
  }
  std::array<char, 4096> text{};
  const ssize_t length = read(fd.get(), text.data(), text.size());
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

// Reads slices of a large process until none are left: every number below
// its end tried, the process unreadable, or the walk settled.
void read_slices(Walk& walk, LargeProcess& process) {
  for (;;) {
    const std::size_t begin = process.next.fetch_add(k_slice, std::memory_order_relaxed);
    if (begin >= process.end) {
      return;
    }
    if (settled_below(walk, process.pid)) {
      process.next.store(process.end, std::memory_order_relaxed);
      return;
    }
    const std::size_t end = std::min(begin + k_slice, process.end);
    for (std::size_t number = begin; number < end; ++number) {
      std::array<char, 24> name{};
      *fmt::format_to_n(name.data(), name.size() - 1, "{}", number).out = '\0';
      if (!read_link(walk, process.dir.get(), name.data(), static_cast<std::uint32_t>(number),
                     process.pid)) {
        process.next.store(process.end, std::memory_order_relaxed);
        return;
      }
    }
  }
}

// Joins in on the large processes listed since this thread last looked;
// `done` counts those it has left no slices of.
void help_large(Walk& walk, std::size_t& done) {
  while (done < walk.large_count.load(std::memory_order_acquire)) {
    LargeProcess* process = nullptr;
    {
      const std::lock_guard lock(walk.mutex);
      process = &walk.large[done];
    }
    if (process->readers.fetch_add(1, std::memory_order_relaxed) < k_readers_per_process) {
      read_slices(walk, *process);
    }
    process->readers.fetch_sub(1, std::memory_order_relaxed);
    ++done;
  }
}

void walk_processes(Walk& walk);

// Asks for pool threads up to the pool's size to join the walk.
void add_helpers(Walk& walk, std::size_t wanted) {
  try {
    const std::lock_guard lock(walk.mutex);
    while (walk.helpers.size() < wanted) {
      walk.helpers.emplace_back([&walk] { walk_processes(walk); });
    }
  } catch (const std::bad_alloc&) {
    // Fewer threads, same result.
  }
}

// Reads the descriptor links of a process, listed by its directory to the
// end, and records the wanted sockets.
void read_listed_process(Walk& walk, std::uint32_t pid, int dir, DirentBuffer& buffer) {
  for_each_entry(dir, buffer, [&](const char* name) {
    if (!is_digit(name[0])) {
      return true;
    }
    const auto fd = parse_unsigned<std::uint32_t>(name);
    return !fd || read_link(walk, dir, name, *fd, pid);
  });
}

// True when the process of `dir` has a descriptor numbered `number` or
// above: the directory, read from the position of that number on, is not
// empty.
bool has_descriptor_from(int dir, std::size_t number) {
  // Positions 0 and 1 are "." and "..", descriptor n is at n + 2.
  std::array<char, 256> entries{};
  return lseek(dir, static_cast<off_t>(number + 2), SEEK_SET) < 0 ||
         getdents64(dir, entries.data(), entries.size()) != 0;
}

// One past the highest descriptor number open in the process of `dir`, all
// of them below `table`: every descriptor open while the walk goes on is
// below it. A dozen or so short directory reads, against a few
// microseconds for each number tried above the last one.
std::size_t descriptors_end(int dir, std::size_t table) {
  std::size_t low = 0;  // some descriptor is at `low` or above, or none at all
  std::size_t high = table;
  while (low + 1 < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (has_descriptor_from(dir, middle)) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return high;
}

// Reads a large process: when the numbers below its highest descriptor are
// mostly open, lists it for the threads of the walk to try them (with more
// pool threads asked to join); else reads the descriptors its directory
// lists, here.
void read_large_process(Walk& walk, std::uint32_t pid, UniqueFd& dir, std::size_t fd_count,
                        DirentBuffer& buffer) {
  const std::size_t table = read_fd_table_size(walk.proc_fd, pid);
  const std::size_t end = table != 0 ? descriptors_end(dir.get(), table) : 0;
  if (end != 0 && end <= fd_count * k_max_table_per_open_fd) {
    try {
      {
        const std::lock_guard lock(walk.mutex);
        LargeProcess& process = walk.large.emplace_back();
        process.pid = pid;
        process.dir = std::move(dir);
        process.end = end;
        walk.large_count.store(walk.large.size(), std::memory_order_release);
      }
      add_helpers(walk, k_max_pool_threads);
      return;
    } catch (const std::bad_alloc&) {
      // Read here instead, from the listing.
    }
  }
  if (lseek(dir.get(), 0, SEEK_SET) == 0) {
    read_listed_process(walk, pid, dir.get(), buffer);
  }
}

void scan_process(Walk& walk, std::uint32_t pid, DirentBuffer& buffer) {
  std::array<char, 24> path{};
  *fmt::format_to_n(path.data(), path.size() - 1, "{}/fd", pid).out = '\0';
  // The count says only whether the table is empty or large: descriptors
  // come and go while it is read (the walk's own among them when a process
  // scans itself), so the table is always read to its end.
  std::size_t fd_count = 0;
  if (walk.fd_count_in_size) {
    struct stat status {};
    if (fstatat(walk.proc_fd, path.data(), &status, 0) != 0 || status.st_size <= 0) {
      return;  // gone, or holds no descriptors
    }
    fd_count = static_cast<std::size_t>(status.st_size);
  }
  UniqueFd dir(openat(walk.proc_fd, path.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == EACCES || errno == EPERM) {
      record_unreadable(walk, pid);
    }
    return;  // gone, or not ours to read
  }
  if (fd_count >= k_large_process_fds) {
    read_large_process(walk, pid, dir, fd_count, buffer);
  } else {
    read_listed_process(walk, pid, dir.get(), buffer);
  }
}

// Takes processes in ascending PID order until none are left or the rest
// cannot change the outcome, and helps read the large ones. Every thread of
// the walk runs this.
void walk_processes(Walk& walk) {
  DirentBuffer buffer;
  std::size_t large_done = 0;
  for (;;) {
    help_large(walk, large_done);
    const std::size_t index = walk.next_pid.fetch_add(1, std::memory_order_relaxed);
    if (index >= walk.pids.size() || settled_below(walk, walk.pids[index])) {
      break;
    }
    scan_process(walk, walk.pids[index], buffer);
  }
  help_large(walk, large_done);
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

// Open files in the whole system (the first field of /proc/sys/fs/file-nr),
// about as many as the walk has descriptors to read; nothing when unknown.
std::optional<std::size_t> open_files_in_system() {
  const auto text = read_small_file(AT_FDCWD, "/proc/sys/fs/file-nr");
  if (!text) {
    return std::nullopt;
  }
  const std::string_view fields(*text);
  return parse_unsigned<std::uint64_t>(fields.substr(0, fields.find_first_of(" \t\n")));
}

// The pool threads asked to join the walk from its start, within the pool
// and the cores: one per k_fds_per_thread descriptors. A large process asks
// for the whole pool when it is met.
unsigned helper_count(std::size_t pid_count) {
  const unsigned cores = usable_cpus();
  const auto files = open_files_in_system();
  const std::size_t wanted = files ? *files / k_fds_per_thread : pid_count / k_pids_per_thread;
  return static_cast<unsigned>(std::min<std::size_t>({wanted, cores - 1, k_max_pool_threads}));
}

// The caller walks too; pool threads join in as they come free. Those that
// have not begun by the time the caller is through are never needed, and
// those that have are waited for, along with any they asked for in turn.
void run_walk(Walk& walk) {
  // A handful of processes (an owner and its children) is read faster than
  // a thread starts; a large one among them still asks for the pool.
  if (walk.pids.size() > k_pids_per_thread) {
    add_helpers(walk, helper_count(walk.pids.size()));
  }
  walk_processes(walk);
  for (;;) {
    PoolWork helper;
    {
      const std::lock_guard lock(walk.mutex);
      if (walk.helpers.empty()) {
        return;
      }
      helper = std::move(walk.helpers.back());
      walk.helpers.pop_back();
    }
    helper.finish();
  }
}

// Every thread's work, from the list of processes to read (every process
// when `pids` is nothing).
void prepare_walk(Walk& walk, int proc_fd, std::span<const std::uint64_t> inodes,
                  std::optional<std::vector<std::uint32_t>> pids) {
  walk.proc_fd = proc_fd;
  walk.inodes = inodes;
  walk.best = std::make_unique<std::atomic<std::uint32_t>[]>(inodes.size());
  for (std::size_t i = 0; i < inodes.size(); ++i) {
    walk.best[i].store(k_no_holder, std::memory_order_relaxed);
  }
  struct stat own {};
  walk.fd_count_in_size = fstatat(proc_fd, "self/fd", &own, 0) == 0 && own.st_size > 0;
  walk.pids = pids ? std::move(*pids) : list_pids(proc_fd);
}

}  // namespace

// The unreadable processes of a walk that has ended, sorted, without repeats.
std::vector<std::uint32_t> take_unreadable(Walk& walk) {
  std::sort(walk.unreadable.begin(), walk.unreadable.end());
  walk.unreadable.erase(std::unique(walk.unreadable.begin(), walk.unreadable.end()),
                        walk.unreadable.end());
  return std::move(walk.unreadable);
}

LowestHolders walk_lowest_holders(int proc_fd, std::span<const std::uint64_t> inodes) {
  Walk walk;
  prepare_walk(walk, proc_fd, inodes, std::nullopt);
  run_walk(walk);
  LowestHolders out;
  out.pids.resize(inodes.size());
  for (std::size_t i = 0; i < inodes.size(); ++i) {
    out.pids[i] = walk.best[i].load(std::memory_order_relaxed);
  }
  out.unreadable = take_unreadable(walk);
  return out;
}

EveryHolder walk_every_holder(int proc_fd, std::span<const std::uint64_t> inodes,
                              std::optional<std::vector<std::uint32_t>> pids) {
  Walk walk;
  walk.every_holder = true;
  prepare_walk(walk, proc_fd, inodes, std::move(pids));
  run_walk(walk);
  std::sort(walk.found.begin(), walk.found.end());
  walk.found.erase(std::unique(walk.found.begin(), walk.found.end()), walk.found.end());
  return EveryHolder{std::move(walk.found), take_unreadable(walk)};
}

}  // namespace host_inspect
