#include "host_inspect/text.hpp"
#include "host_inspect/work_pool.hpp"
#include "processes/proc_files_linux.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <string>
#include <string_view>

namespace host_inspect {

namespace {

// The start of a file of /proc or /sys, up to 8 KiB; nothing when it cannot be read.
std::optional<std::string> read_text(const std::string& path) {
  constexpr std::size_t k_most = 8192;
  return read_text_file(AT_FDCWD, path.c_str(), k_most);
}

// The processors of the affinity mask; nothing when it cannot be read.
std::optional<unsigned> affinity_cpus() {
  // Room for 4,096 processors; a larger machine's mask does not fit and the
  // call fails (EINVAL).
  constexpr int k_room = 4096;
  cpu_set_t* set = CPU_ALLOC(k_room);
  if (set == nullptr) {
    return std::nullopt;
  }
  const std::size_t size = CPU_ALLOC_SIZE(k_room);
  CPU_ZERO_S(size, set);
  std::optional<unsigned> count;
  if (sched_getaffinity(0, size, set) == 0) {
    count = static_cast<unsigned>(CPU_COUNT_S(size, set));
  }
  CPU_FREE(set);
  return count;
}

// The processors that `quota` microseconds of CPU time in each `period`
// allow, rounded up; nothing for no quota.
std::optional<unsigned> quota_cpus(std::uint64_t quota, std::uint64_t period) {
  if (quota == 0 || period == 0) {
    return std::nullopt;
  }
  return static_cast<unsigned>(std::max<std::uint64_t>(1, (quota + period - 1) / period));
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  text = text.substr(0, text.find_first_of(" \n"));
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The quota of one group: cgroup v2's `cpu.max` ("QUOTA PERIOD", or "max
// PERIOD" for none) or v1's `cpu.cfs_quota_us` (-1 for none) and
// `cpu.cfs_period_us`, in the group's folder `folder`.
std::optional<unsigned> group_quota(const std::string& folder, bool v2) {
  if (v2) {
    const auto text = read_text(folder + "cpu.max");
    if (!text) {
      return std::nullopt;
    }
    const std::string_view fields(*text);
    const std::size_t space = fields.find(' ');
    if (space == std::string_view::npos) {
      return std::nullopt;
    }
    const auto quota = parse_number(fields.substr(0, space));
    const auto period = parse_number(fields.substr(space + 1));
    return quota && period ? quota_cpus(*quota, *period) : std::nullopt;
  }
  const auto quota = read_text(folder + "cpu.cfs_quota_us");
  const auto period = read_text(folder + "cpu.cfs_period_us");
  if (!quota || !period) {
    return std::nullopt;
  }
  const auto quota_us = parse_number(*quota);  // "-1" (no quota) does not parse
  const auto period_us = parse_number(*period);
  return quota_us && period_us ? quota_cpus(*quota_us, *period_us) : std::nullopt;
}

// The lowest quota of the group at `path` under the hierarchy's root `root`
// and of the groups above it.
std::optional<unsigned> lowest_quota(const std::string& root, std::string path, bool v2) {
  std::optional<unsigned> lowest;
  for (;;) {
    while (path.ends_with('/')) {
      path.pop_back();
    }
    if (const auto cpus = group_quota(root + path + "/", v2)) {
      lowest = std::min(lowest.value_or(*cpus), *cpus);
    }
    const std::size_t slash = path.find_last_of('/');
    if (path.empty() || slash == std::string::npos) {
      return lowest;
    }
    path.erase(slash);
  }
}

// The lowest CPU quota of the process's cgroup and the groups above it
// (v2, or v1's cpu controller on a system that mounts that); nothing where
// no quota is set or the files cannot be read.
std::optional<unsigned> cgroup_quota_cpus() {
  const auto membership = read_text("/proc/self/cgroup");
  if (!membership) {
    return std::nullopt;
  }
  std::optional<unsigned> lowest;
  const auto take = [&lowest](std::optional<unsigned> cpus) {
    if (cpus) {
      lowest = std::min(lowest.value_or(*cpus), *cpus);
    }
  };
  // Lines of "ID:CONTROLLERS:PATH": "0::PATH" for v2, "N:cpu,cpuacct:PATH" for v1.
  for (const std::string_view line : split_lines(*membership)) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) {
      continue;
    }
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (controllers.empty()) {
      for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        take(lowest_quota(root, path, true));
      }
      continue;
    }
    for (const std::string_view name : split_at(controllers, ",")) {
      if (name == "cpu") {
        take(lowest_quota("/sys/fs/cgroup/" + std::string(controllers), path, false));
        if (controllers != "cpu") {
          take(lowest_quota("/sys/fs/cgroup/cpu", path, false));
        }
      }
    }
  }
  return lowest;
}

unsigned read_usable_cpus() {
  unsigned count = affinity_cpus().value_or(0);
  if (count == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<unsigned>(online) : 1;
  }
  if (const auto quota = cgroup_quota_cpus()) {
    count = std::min(count, *quota);
  }
  return std::max(1U, count);
}

}  // namespace

unsigned usable_cpus() {
  static const unsigned count = read_usable_cpus();
  return count;
}

}  // namespace host_inspect
