/*
 * Reads facts about a process from its /proc files and turns their text into values. The readers
 * fetch a file and hand the text to small parsers that touch no file themselves. A failure gives
 * nothing, an empty string, "Unknown" or false, so one missing fact does not stop the others. Each
 * call opens its file anew by PID, so facts from several calls belong to one process only if the
 * caller makes sure that it ran throughout.
 */
#include "processes/process_facts_linux.hpp"

#include "host_inspect/text.hpp"
#include "host_inspect/unique_fd.hpp"
#include "processes/proc_files_linux.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fcntl.h>

namespace host_inspect {

namespace {

// The value of the line "`field`:\t..." of a /proc status text.
std::optional<std::string_view> status_field(std::string_view status, std::string_view field) {
  for (const std::string_view line : split_lines(status)) {
    // The colon has to follow the name directly, so "Cap" does not match "CapEff:". The size test
    // comes first to keep the index inside the line.
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      return trim_whitespace(line.substr(field.size() + 1));
    }
  }
  return std::nullopt;
}

// Accepts only the full form of 64 lowercase hex digits; a shortened ID or one with capitals is
// refused.
bool is_container_id(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::string image_name_from_exe_target(std::string_view target) {
  constexpr std::string_view k_deleted = " (deleted)";
  // The kernel adds this suffix once the executable's file is removed, for instance when it was
  // replaced while running: "/usr/bin/tool (deleted)" gives "tool".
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
  // Field n stands at index n - 3, so the start time is at index 19 and at least 20 fields are
  // needed.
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
  // parse_start_time succeeded on the same text, so at least 20 fields are there and indexes 0 and
  // 1 exist. A parent that cannot be parsed becomes 0.
  ProcessStat out;
  out.start_time = *start;
  out.state = fields[0].empty() ? '?' : fields[0][0];
  out.parent = parse_unsigned<std::uint32_t>(fields[1]).value_or(0);
  return out;
}

std::string read_process_name(int proc_fd, std::uint32_t pid) {
  // A PID has at most 10 digits, so the longest path here, "4294967295/comm", takes 15 characters.
  // format_to_n writes no terminator, so it is put where the output ended.
  std::array<char, 32> path{};
  *fmt::format_to_n(path.data(), path.size() - 1, "{}/exe", pid).out = '\0';
  // The link comes first because the command name is cut to 15 characters and can be changed by
  // the process. The link is unreadable for kernel threads and, without the rights, for processes
  // of other users.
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
    // An error ends the loop like the end of the file, and the part already read is kept, unlike
    // in read_text_file.
    if (got <= 0) {
      break;
    }
    length += static_cast<std::size_t>(got);
  }
  text.resize(length);
  // Arguments end in a null byte each. Dropping the last ones before the replacement makes
  // "ls\0-l\0" into "ls -l" without a space at the end; empty arguments at the end vanish too.
  while (!text.empty() && text.back() == '\0') {
    text.pop_back();
  }
  std::replace(text.begin(), text.end(), '\0', ' ');
  return printable_name(text);
}

std::optional<std::uint32_t> read_real_uid(int proc_fd, std::uint32_t pid) {
  std::array<char, 32> path{};
  *fmt::format_to_n(path.data(), path.size() - 1, "{}/status", pid).out = '\0';
  const auto status = read_text_file(proc_fd, path.data(), 4096);
  if (!status) {
    return std::nullopt;
  }
  // "Uid:\treal\teffective\tsaved\tfilesystem"
  const auto uids = status_field(*status, "Uid");
  if (!uids) {
    return std::nullopt;
  }
  const auto fields = split_whitespace(*uids);
  // The first number is the real user: for "1000 0 0 0" the result is 1000, although the process
  // acts as root.
  return fields.empty() ? std::nullopt : parse_unsigned<std::uint32_t>(fields.front());
}

std::string container_id_from_cgroup(std::string_view cgroup) {
  // Lines "hierarchy:controllers:path"; the engine of this host names its
  // containers in the outermost component that is a container's.
  for (const std::string_view line : split_lines(cgroup)) {
    // In "0::/system.slice/docker-<id>.scope" the colons are at 1 and 2 and the path starts at 3.
    // A line with fewer than two colons leaves `second` at npos and is skipped.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) {
      continue;
    }
    // Components are tried from the left, so with nested containers the outer ID wins.
    for (std::string_view part : split_at(line.substr(second + 1), "/")) {
      if (part.ends_with(".scope")) {
        part.remove_suffix(6);
      }
      // At most one prefix is removed; a component that is a bare ID passes unchanged.
      for (const std::string_view prefix : {"docker-", "libpod-", "crio-", "cri-containerd-"}) {
        if (part.starts_with(prefix)) {
          part.remove_prefix(prefix.size());
          break;
        }
      }
      if (is_container_id(part)) {
        return std::string(part);
      }
    }
  }
  return {};
}

std::string read_container_id(int proc_fd, std::uint32_t pid) {
  std::array<char, 32> path{};
  *fmt::format_to_n(path.data(), path.size() - 1, "{}/cgroup", pid).out = '\0';
  const auto cgroup = read_text_file(proc_fd, path.data(), 16384);
  return cgroup ? container_id_from_cgroup(*cgroup) : std::string();
}

bool may_read_every_process() {
  const auto status = read_text_file(AT_FDCWD, "/proc/self/status", 4096);
  if (!status) {
    return false;
  }
  const auto effective = status_field(*status, "CapEff");
  // 16 hex digits fill the 64 bits of the mask; with more, the first ones would be shifted out.
  if (!effective || effective->empty() || effective->size() > 16) {
    return false;
  }
  std::uint64_t mask = 0;
  for (const char c : *effective) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) {
      return false;
    }
    // Each digit moves the earlier ones up by four bits: "0000000000080000" gives 0x80000, which
    // is bit 19 alone, so the answer is true.
    mask = mask << 4 | static_cast<std::uint64_t>(digit);
  }
  constexpr unsigned k_cap_sys_ptrace = 19;
  return (mask >> k_cap_sys_ptrace & 1) != 0;
}

}  // namespace host_inspect
