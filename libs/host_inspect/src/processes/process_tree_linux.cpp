/*
 * Widens a list of process ids to whole subtrees by using the list itself as the work queue:
 * children read for one entry are appended and visited later in the same loop. A process whose
 * task folder cannot be opened stays in the result but adds no children.
 */
#include "processes/process_tree_linux.hpp"

#include "host_inspect/text.hpp"
#include "host_inspect/unique_fd.hpp"
#include "processes/proc_files_linux.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <fcntl.h>
#include <string>

namespace host_inspect {

std::vector<std::uint32_t> with_descendants(std::vector<std::uint32_t> pids) {
  // A bound on what is read, against a loop in what the kernel lists as it changes.
  constexpr std::size_t k_most = 65536;
  // Goes by index because push_back below may move the elements. The bound is tested between
  // processes, so one process's children can carry the list past it.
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
  // Repeats are dropped here: {7, 3} with 7 a child of 3 grows to 7, 3, 7 and ends as 3, 7.
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

}  // namespace host_inspect
