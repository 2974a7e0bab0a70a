// Thread counts follow the processors the process may use, not the
// machine's: a child run under a narrowed affinity mask, or in a cgroup with
// a CPU quota, sizes the server runtime from them.
#include "host_inspect/work_pool.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sched.h>
#include <string>
#include <vector>

namespace {

struct Counts {
  unsigned cpus = 0;        // usable_cpus()
  std::size_t workers = 0;  // the runtime's
  std::size_t threads = 0;  // of the child, in /proc/self/task
};

// The counts of a child forked with `mask` as its affinity (none: as it
// is), after it moved itself into the cgroup whose `cgroup.procs` is
// `procs` (empty: none). Nothing when the child failed.
std::optional<Counts> counts_in_child(const cpu_set_t* mask, const std::string& procs) {
  int ends[2];
  if (pipe(ends) != 0) {
    return std::nullopt;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    if (!procs.empty()) {
      std::ofstream(procs) << "0\n";
    }
    if (mask != nullptr && sched_setaffinity(0, sizeof(*mask), mask) != 0) {
      _exit(1);
    }
    Counts counts;
    counts.cpus = host_inspect::usable_cpus();
    auto runtime = studio::build_runtime();
    if (!runtime) {
      _exit(1);
    }
    counts.workers = (*runtime)->workers.size();
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    counts.threads = static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
    const bool written = write(ends[1], &counts, sizeof counts) == sizeof counts;
    _exit(written ? 0 : 1);
  }
  close(ends[1]);
  Counts counts;
  const bool read_all = child > 0 && read(ends[0], &counts, sizeof counts) == sizeof counts;
  close(ends[0]);
  int status = 0;
  if (child > 0) {
    waitpid(child, &status, 0);
  }
  if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return counts;
}

// The first `count` processors of this process's own mask.
std::optional<cpu_set_t> first_cpus(int count) {
  cpu_set_t own;
  CPU_ZERO(&own);
  if (sched_getaffinity(0, sizeof own, &own) != 0 || CPU_COUNT(&own) < count) {
    return std::nullopt;
  }
  cpu_set_t mask;
  CPU_ZERO(&mask);
  int taken = 0;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &own)) {
      CPU_SET(cpu, &mask);
      ++taken;
    }
  }
  return mask;
}

TEST(UsableCpus, TheRuntimeHasAWorkerForEachProcessorOfTheAffinityMask) {
  for (const int count : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(count) + " processors");
    const auto mask = first_cpus(count);
    if (!mask) {
      continue;  // a machine with fewer
    }
    const auto counts = counts_in_child(&*mask, "");
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->cpus, static_cast<unsigned>(count));
    EXPECT_EQ(counts->workers, static_cast<std::size_t>(count));
    EXPECT_EQ(counts->threads, counts->workers + 1) << "the workers and the main thread";
  }
}

// A cgroup of the cpu controller with a quota of 1.5 processors in every
// period, removed when the test ends; skipped where none can be made (not
// root, no controller mounted for writing).
class QuotaGroup {
 public:
  QuotaGroup() {
    for (const auto& [folder, v2] : {std::pair<std::string, bool>{"/sys/fs/cgroup", true},
                                     {"/sys/fs/cgroup/unified", true},
                                     {"/sys/fs/cgroup/cpu", false}}) {
      const std::string group = folder + "/velarion-quota-test-" + std::to_string(getpid());
      if (mkdir(group.c_str(), 0755) != 0) {
        continue;
      }
      if (!std::filesystem::exists(group + "/cgroup.procs")) {
        rmdir(group.c_str());  // a plain folder: no cgroup file system there
        continue;
      }
      const std::string file = group + (v2 ? "/cpu.max" : "/cpu.cfs_quota_us");
      std::ofstream(file) << (v2 ? "150000 100000\n" : "150000\n");
      std::ifstream check(file);
      std::string written;
      std::getline(check, written);
      if (written.starts_with("150000")) {
        m_group = group;
        return;
      }
      rmdir(group.c_str());
    }
  }
  QuotaGroup(const QuotaGroup&) = delete;
  QuotaGroup& operator=(const QuotaGroup&) = delete;
  ~QuotaGroup() {
    if (!m_group.empty()) {
      rmdir(m_group.c_str());
    }
  }
  const std::string& group() const { return m_group; }

 private:
  std::string m_group;
};

TEST(UsableCpus, ACgroupQuotaBelowTheMaskLimitsThem) {
  if (!first_cpus(3)) {
    GTEST_SKIP() << "fewer than 3 processors";
  }
  const QuotaGroup quota;
  if (quota.group().empty()) {
    GTEST_SKIP() << "no cgroup with a CPU quota can be made here";
  }
  const auto counts = counts_in_child(nullptr, quota.group() + "/cgroup.procs");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->cpus, 2U) << "1.5 processors' time, rounded up";
  EXPECT_EQ(counts->workers, 2U);
}

}  // namespace
