// The Windows port scan's two ways of naming owners, timed side by side in
// one run: the process snapshot, and the tasklist run it replaces (Wine's
// own tasklist, and a stand-in that prints a developer machine's list).
// netstat is a stand-in printing a developer machine's table. Prints the
// median and the lowest time of each, in milliseconds, and what each found
// (names, sockets, bytes of output).
//   scan_bench.exe TOOLS_DIR TASKLIST_DIR PROGRAM_DIR [RUNS]
#include "host_inspect/process.hpp"
#include "host_inspect/win32.hpp"
#include "windows/process_snapshot_win32.hpp"
#include "windows/windows_tools.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace host_inspect;

void set_path(const std::string& dirs) {
  ::SetEnvironmentVariableW(L"PATH", wide_from_utf8(dirs + ";C:\\windows\\system32").c_str());
}

void measure(const char* what, int runs, const std::function<std::size_t()>& work) {
  std::vector<double> times;
  std::size_t count = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    count = work();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  std::printf("| %-46s | %8.2f | %8.2f | %6zu |\n", what, times[times.size() / 2], times.front(),
              count);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: scan_bench TOOLS_DIR TASKLIST_DIR PROGRAM_DIR [RUNS]\n");
    return 2;
  }
  const std::string tools = argv[1];
  const std::string task_list = argv[2];
  const std::string program = argv[3];
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 30;

  std::printf("| %-46s | %8s | %8s | %6s |\n", "what (each run)", "median", "lowest", "items");
  std::printf("|%s|---------:|---------:|-------:|\n", std::string(48, '-').c_str());
  set_path(tools);
  measure("names: process snapshot", runs, [] { return names_from_process_snapshot()->size(); });
  measure("names: tasklist (Wine's own)", runs, [] { return names_from_task_list().size(); });
  set_path(task_list + ";" + tools);
  measure("names: tasklist (stand-in, 10 processes)", runs,
          [] { return names_from_task_list().size(); });
  set_path(tools);
  measure("scan: snapshot + netstat", runs,
          [] { return read_netstat_sockets(*names_from_process_snapshot())->size(); });
  measure("scan: tasklist (Wine's own) + netstat", runs,
          [] { return read_netstat_sockets(names_from_task_list())->size(); });
  set_path(task_list + ";" + tools);
  measure("scan: tasklist (stand-in) + netstat", runs,
          [] { return read_netstat_sockets(names_from_task_list())->size(); });
  set_path(program + ";" + tools);
  const std::vector<std::string> ports{"ports"};
  measure("velarion-container ports (snapshot + netstat)", runs,
          [&] { return run_captured("velarion-container", ports)->out.size(); });
  return 0;
}
