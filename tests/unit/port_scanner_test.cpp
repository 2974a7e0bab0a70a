// The port scanner's shared half (sockets/port_scanner): ordering and merging.
#include "host_inspect/port_scanner.hpp"

#include "record_printers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host_inspect {
namespace {

ListeningPort tcp(std::string addr, std::uint16_t port, std::uint32_t pid, std::string name) {
  return ListeningPort{"TCP", std::move(addr), port, "LISTENING", pid, std::move(name)};
}

TEST(Ordering, SortsByPortKeepingPrintedOrderAndMergesOnlyNeighbours) {
  std::vector<ListeningPort> ports{
      tcp("0.0.0.0:443", 443, 1, "a"), tcp("0.0.0.0:80", 80, 10, "a"), tcp("[::]:80", 80, 20, "b"),
      tcp("0.0.0.0:80", 80, 10, "a"),  tcp("[::]:443", 443, 1, "a"),
  };
  sort_and_deduplicate(ports);
  const std::vector<ListeningPort> expected{
      tcp("0.0.0.0:80", 80, 10, "a"),
      tcp("[::]:80", 80, 20, "b"),
      tcp("0.0.0.0:80", 80, 10, "a"),  // A, B, A: only neighbours merge
      tcp("0.0.0.0:443", 443, 1, "a"),
  };
  EXPECT_EQ(ports, expected);
}

}  // namespace
}  // namespace host_inspect
