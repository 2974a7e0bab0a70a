// The containers module's text: the listing of `docker ps`, the names of
// the engines' port forwarders and the ports column.
#include "host_inspect/containers.hpp"

#include "files.hpp"
#include "record_printers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host_inspect {
namespace {

std::string read_fixture(const std::string& name) {
  return test_support::read_fixture("containers/" + name);
}

TEST(ContainerListing, ReadsPodmanOutputWithAndWithoutPublishedPorts) {
  EXPECT_EQ(parse_container_listing(read_fixture("podman_ps.txt")),
            (std::vector<ContainerSummary>{
                {"6965edfd72e1", "localhost/vc-test:1", "vc-cap-web", "Up 1 second ago",
                 "127.0.0.1:18099->8080/tcp"},
                {"dde75c856295", "localhost/vc-test:1", "vc-cap-quiet", "Up 1 second ago", ""},
            }));
}

TEST(ContainerListing, DropsCarriageReturnsAndKeepsDualStackPortsWhole) {
  EXPECT_EQ(parse_container_listing(read_fixture("docker_ps_crlf.txt")),
            (std::vector<ContainerSummary>{
                {"3f4e5d6c7b8a", "postgres:16", "db", "Up 2 hours",
                 "0.0.0.0:5432->5432/tcp, [::]:5432->5432/tcp"},
                {"9a8b7c6d5e4f", "redis:7", "cache", "Up 5 minutes (healthy)", ""},
            }));
}

TEST(ContainerListing, SkipsShortLinesIgnoresExtraFieldsAndTrimsNothing) {
  EXPECT_EQ(parse_container_listing(read_fixture("odd_lines.txt")),
            (std::vector<ContainerSummary>{
                {"abc123", " img ", "name", "Up", "80/tcp"},
                {"def456", "busybox", "last", "Up 1 second ago", ""},
            }));
  EXPECT_TRUE(parse_container_listing("").empty());
}

TEST(PortForwarders, AreKnownByImageNameInAnyCase) {
  for (const char* name :
       {"docker-proxy", "rootlessport", "rootlesskit", "slirp4netns", "pasta", "conmon",
        "com.docker.backend.exe", "vpnkit.exe", "wslrelay.exe", "Docker-Proxy"}) {
    EXPECT_TRUE(is_port_forwarder(name)) << name;
  }
  for (const char* name : {"node", "nginx", "docker", "podman", "conmon2", ".exe", ""}) {
    EXPECT_FALSE(is_port_forwarder(name)) << name;
  }
}

TEST(PublishedPorts, OnlyHostTcpPortsAndRangesCount) {
  struct Case {
    const char* column;
    std::uint16_t port;
    bool published;
  };
  const Case cases[] = {
      {"0.0.0.0:18081->8080/tcp", 18081, true},
      {"0.0.0.0:18081->8080/tcp", 8080, false},
      {"0.0.0.0:5432->5432/tcp, [::]:5432->5432/tcp", 5432, true},
      {":::5432->5432/tcp", 5432, true},
      {"127.0.0.1:8000-8002->8000-8002/tcp", 8001, true},
      {"127.0.0.1:8000-8002->8000-8002/tcp", 8003, false},
      {"0.0.0.0:53->53/udp", 53, false},
      {"80/tcp", 80, false},
      {"", 80, false},
      {"0.0.0.0:x->80/tcp, 0.0.0.0:99999->80/tcp", 80, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(publishes_tcp_port(c.column, c.port), c.published) << c.column << " " << c.port;
  }
}

}  // namespace
}  // namespace host_inspect
