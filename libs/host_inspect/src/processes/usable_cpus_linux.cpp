#include "host_inspect/work_pool.hpp"
#include "processes/proc_files_linux.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <string>
#include <string_view>

namespace host_inspect {

namespace {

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

// The processors that "QUOTA PERIOD" of a `cpu.max` file allows, rounded
// up; nothing for "max PERIOD" (no quota) or text of another form.
std::optional<unsigned> quota_cpus(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view quota_text = text.substr(0, space);
  std::string_view period_text = text.substr(space + 1);
  period_text = period_text.substr(0, period_text.find_first_of(" \n"));
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  const auto parse = [](std::string_view field, std::uint64_t& value) {
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    return error == std::errc() && end == field.data() + field.size();
  };
  if (!parse(quota_text, quota) || !parse(period_text, period) || period == 0 || quota == 0) {
    return std::nullopt;
  }
  return static_cast<unsigned>(std::max<std::uint64_t>(1, (quota + period - 1) / period));
}

// The lowest CPU quota of the process's cgroup (v2) and the groups above it;
// nothing where no quota is set or the files cannot be read.
std::optional<unsigned> cgroup_quota_cpus() {
  const auto membership = read_small_file(AT_FDCWD, "/proc/self/cgroup");
  if (!membership) {
    return std::nullopt;
  }
  // The v2 line is "0::/path".
  const std::string_view lines(*membership);
  std::size_t at = lines.starts_with("0::") ? 0 : lines.find("\n0::");
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  at += lines[at] == '\n' ? 4U : 3U;
  std::string group(lines.substr(at, lines.find('\n', at) - at));
  std::optional<unsigned> lowest;
  for (;;) {
    const std::string file =
        "/sys/fs/cgroup" + group + (group.ends_with('/') ? "" : "/") + "cpu.max";
    if (const auto text = read_small_file(AT_FDCWD, file.c_str())) {
      if (const auto cpus = quota_cpus(*text)) {
        lowest = std::min(lowest.value_or(*cpus), *cpus);
      }
    }
    const std::size_t slash = group.find_last_of('/');
    if (group.empty() || group == "/" || slash == std::string::npos) {
      return lowest;
    }
    group.erase(slash == 0 ? 1 : slash);
  }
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
