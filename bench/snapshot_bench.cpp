// Takes one snapshot of ports and containers, as the dashboard does on every
// refresh, and writes it as compact JSON; with a count, takes that many and
// prints the mean time of each step instead.
#include "host_inspect/containers.hpp"
#include "host_inspect/json.hpp"
#include "host_inspect/port_scanner.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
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
