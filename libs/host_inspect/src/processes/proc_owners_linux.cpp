#include "processes/proc_owners_linux.hpp"

#include "host_inspect/text.hpp"
#include "host_inspect/unique_fd.hpp"
#include "host_inspect/work_pool.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace host_inspect {

namespace {

constexpr std::uint32_t k_no_owner = UINT32_MAX;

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

// Buffer for one getdents64 call.
using DirentBuffer = std::array<char, 32768>;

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
  // Lowest PID seen holding each inode, k_no_owner until one is seen.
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
  std::vector<std::pair<std::size_t, std::uint32_t>> found;  // guarded by found_mutex
};

// Calls `visit(name)` for every entry of the directory `fd`, until it returns
// false or the directory ends.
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

// Records `pid` as a holder of the socket `inode` when it is a wanted one.
void record_socket(Walk& walk, std::uint64_t inode, std::uint32_t pid) {
  const auto found = std::lower_bound(walk.inodes.begin(), walk.inodes.end(), inode);
  if (found != walk.inodes.end() && *found == inode) {
    const auto index = static_cast<std::size_t>(found - walk.inodes.begin());
    if (walk.every_holder) {
      const std::lock_guard lock(walk.found_mutex);
      walk.found.emplace_back(index, pid);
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

// Reads the /proc link of descriptor `name` of `pid` and records it when it
// is a wanted socket. False when the process's links are not ours to read.
bool read_link(Walk& walk, int dir, const char* name, std::uint32_t pid) {
  // A socket link is at most "socket:[" + 20 digits + "]"; longer targets come
  // back cut short and are no sockets.
  std::array<char, 32> target{};
  const ssize_t length = readlinkat(dir, name, target.data(), target.size());
  if (length < 0) {
    // Every link of a process is readable or none is; any other failure is a
    // descriptor that is not open (or was just closed).
    return errno != EACCES && errno != EPERM;
  }
  if (const auto inode =
          socket_inode(std::string_view(target.data(), static_cast<std::size_t>(length)))) {
    record_socket(walk, *inode, pid);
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
      if (!read_link(walk, process.dir.get(), name.data(), process.pid)) {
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
    return !is_digit(name[0]) || read_link(walk, dir, name, pid);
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

std::optional<std::string> read_link_text(int dir, const char* path) {
  std::array<char, PATH_MAX> target{};
  const ssize_t length = readlinkat(dir, path, target.data(), target.size());
  if (length < 0) {
    return std::nullopt;
  }
  return std::string(target.data(), static_cast<std::size_t>(length));
}

std::optional<std::string> read_small_file(int dir, const char* path) {
  const UniqueFd fd(openat(dir, path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  std::array<char, 64> text{};
  const ssize_t length = read(fd.get(), text.data(), text.size());
  if (length < 0) {
    return std::nullopt;
  }
  return std::string(text.data(), static_cast<std::size_t>(length));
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
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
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

std::string read_process_name(int proc_fd, std::uint32_t pid) {
  std::array<char, 32> path{};
  *fmt::format_to_n(path.data(), path.size() - 1, "{}/exe", pid).out = '\0';
  if (const auto target = read_link_text(proc_fd, path.data())) {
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

void prepare_walk(Walk& walk, int proc_fd, std::span<const std::uint64_t> inodes) {
  walk.proc_fd = proc_fd;
  walk.inodes = inodes;
  walk.best = std::make_unique<std::atomic<std::uint32_t>[]>(inodes.size());
  for (std::size_t i = 0; i < inodes.size(); ++i) {
    walk.best[i].store(k_no_owner, std::memory_order_relaxed);
  }
  struct stat own {};
  walk.fd_count_in_size = fstatat(proc_fd, "self/fd", &own, 0) == 0 && own.st_size > 0;
  walk.pids = list_pids(proc_fd);
}

// The command line in /proc/<pid>/cmdline, its arguments joined by spaces;
// empty when it cannot be read (kernel threads have none).
std::string read_command_line(int proc_fd, std::uint32_t pid) {
  std::array<char, 32> path{};
  *fmt::format_to_n(path.data(), path.size() - 1, "{}/cmdline", pid).out = '\0';
  const UniqueFd fd(openat(proc_fd, path.data(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return {};
  }
  // Enough for any line a report shows.
  constexpr std::size_t k_most = 8192;
  std::string text(k_most, '\0');
  std::size_t length = 0;
  while (length < k_most) {
    const ssize_t got = read(fd.get(), text.data() + length, k_most - length);
    if (got <= 0) {
      break;
    }
    length += static_cast<std::size_t>(got);
  }
  text.resize(length);
  while (!text.empty() && text.back() == '\0') {
    text.pop_back();
  }
  std::replace(text.begin(), text.end(), '\0', ' ');
  return printable_name(text);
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

std::optional<std::uint64_t> parse_start_time(std::string_view stat) {
  // The command name in parentheses may hold anything, ")" included: the
  // fields start after the last one. Field 22 is the start time; the text
  // after the parenthesis begins at field 3.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  const auto fields = split_whitespace(stat.substr(close + 1));
  constexpr std::size_t k_start_time = 22 - 3;
  if (fields.size() <= k_start_time) {
    return std::nullopt;
  }
  return parse_unsigned<std::uint64_t>(fields[k_start_time]);
}

std::optional<ProcessStat> read_process_stat(std::uint32_t pid) {
  const std::string path = fmt::format("/proc/{}/stat", pid);
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  std::array<char, 1024> text{};
  const ssize_t length = read(fd.get(), text.data(), text.size());
  if (length <= 0) {
    return std::nullopt;
  }
  const std::string_view stat(text.data(), static_cast<std::size_t>(length));
  const auto start = parse_start_time(stat);
  const std::size_t close = stat.rfind(')');
  if (!start || close == std::string_view::npos) {
    return std::nullopt;
  }
  // Fields 3 and 4: state and parent PID.
  const auto fields = split_whitespace(stat.substr(close + 1));
  ProcessStat out;
  out.start_time = *start;
  out.state = fields[0].empty() ? '?' : fields[0][0];
  out.parent = parse_unsigned<std::uint32_t>(fields[1]).value_or(0);
  return out;
}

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
  // A bound on what is read, against a loop in what the kernel lists as it changes.
  constexpr std::size_t k_most = 65536;
  for (std::size_t next = 0; next < pids.size() && pids.size() < k_most; ++next) {
    const std::uint32_t pid = pids[next];
    const std::string path = fmt::format("/proc/{}/task", pid);
    const UniqueFd tasks(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tasks) {
      continue;
    }
    DirentBuffer buffer;
    std::vector<std::string> names;
    for_each_entry(tasks.get(), buffer, [&names](const char* name) {
      if (is_digit(name[0])) {
        names.emplace_back(name);
      }
      return true;
    });
    for (const auto& task : names) {
      std::string text(4096, '\0');
      const UniqueFd children(
          openat(tasks.get(), (task + "/children").c_str(), O_RDONLY | O_CLOEXEC));
      const ssize_t length = children ? read(children.get(), text.data(), text.size()) : -1;
      if (length <= 0) {
        continue;
      }
      text.resize(static_cast<std::size_t>(length));
      for (const auto field : split_whitespace(text)) {
        if (const auto child = parse_unsigned<std::uint32_t>(field)) {
          pids.push_back(*child);
        }
      }
    }
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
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
  Walk walk;
  walk.every_holder = true;
  prepare_walk(walk, proc.get(), inodes);
  if (search == HolderSearch::owners_and_descendants) {
    walk.pids = owners_and_descendants(inodes);
  }
  run_walk(walk);

  std::sort(walk.found.begin(), walk.found.end());
  walk.found.erase(std::unique(walk.found.begin(), walk.found.end()), walk.found.end());
  std::unordered_map<std::uint32_t, HolderProcess> details;
  for (const auto& [index, pid] : walk.found) {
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
  Walk walk;
  prepare_walk(walk, proc.get(), inodes);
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
      known = names.emplace(pid, read_process_name(proc.get(), pid)).first;
    }
    owners[i] = SocketOwner{pid, known->second};
  }
  return owners;
}

}  // namespace host_inspect
