// The probe behind the list_ports tool, timed alone in-process:
//
//   mcp-probe COUNT
//
// runs scan_listening_ports COUNT times after 20 untimed runs and prints the
// mean in milliseconds as {"mean_ms": …}.
#include "host_inspect/port_scanner.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 1000;
  for (int i = 0; i < 20; ++i) {
    (void)host_inspect::scan_listening_ports();
  }
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    if (!host_inspect::scan_listening_ports()) {
      std::fprintf(stderr, "mcp-probe: the scan failed\n");
      return 1;
    }
  }
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  std::printf("{\"mean_ms\":%.5f}\n", spent.count() / count);
  return 0;
}
