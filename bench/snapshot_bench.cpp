// Takes one snapshot of ports and containers, as the dashboard does on every
// refresh, and writes it as compact JSON; with a count, takes that many and
// prints the mean time of each step instead. With --threads [CALLERS], counts
// the process's threads after one port scan, and at their peak while CALLERS
// threads (64 unless given) each take one snapshot at the same moment.
#include "host_inspect/containers.hpp"
#include "host_inspect/json.hpp"
#include "host_inspect/port_scanner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

template <typename Step>
double mean_ms(unsigned count, Step step) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < count; ++i) {
    step();
  }
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / count;
}

std::size_t count_threads() {
  const auto entries = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

int count_threads_under_load(int callers) {
  (void)host_inspect::scan_listening_ports();
  fmt::print("threads after one port scan: {}\n", count_threads());

  std::latch ready(callers + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&ready] {
      ready.arrive_and_wait();
      (void)host_inspect::collect_snapshot();
    });
  }
  std::atomic<bool> joined{false};
  std::size_t peak = 0;
  std::thread watcher([&] {
    while (!joined.load()) {
      peak = std::max(peak, count_threads());
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  ready.arrive_and_wait();
  const auto start = std::chrono::steady_clock::now();
  for (auto& thread : threads) {
    thread.join();
  }
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  joined.store(true);
  watcher.join();
  fmt::print(
      "{} simultaneous collect_snapshot calls: {:.1f} ms, peak {} threads "
      "(main, watcher, {} callers, {} others)\n",
      callers, spent.count(), peak, callers, peak - 2 - static_cast<std::size_t>(callers));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--threads") {
    return count_threads_under_load(argc >= 3 ? std::max(1, std::atoi(argv[2])) : 64);
  }
  if (argc < 2) {
    fmt::print("{}\n", host_inspect::compact_json(host_inspect::collect_snapshot()));
    return 0;
  }
  const unsigned count = static_cast<unsigned>(std::max(1L, std::strtol(argv[1], nullptr, 10)));
  const auto snapshot = host_inspect::collect_snapshot();
  fmt::print("{} ports, {} containers, docker available: {}\n", snapshot.active_ports_count,
             snapshot.containers_count, snapshot.docker_available);
  fmt::print("mean of {} runs:\n", count);
  fmt::print("  port scan               {:8.2f} ms\n",
             mean_ms(count, [] { (void)host_inspect::scan_listening_ports(); }));
  fmt::print("  list_running_containers {:8.2f} ms\n",
             mean_ms(count, [] { (void)host_inspect::list_running_containers(); }));
  fmt::print("  check_docker_available  {:8.2f} ms\n",
             mean_ms(count, [] { (void)host_inspect::check_docker_available(); }));
  fmt::print("  collect_snapshot        {:8.2f} ms\n",
             mean_ms(count, [] { (void)host_inspect::collect_snapshot(); }));
  return 0;
}
