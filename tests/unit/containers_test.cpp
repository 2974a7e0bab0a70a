#include "host_inspect/containers.hpp"

#include "report/console_report.hpp"
#include "stand_in_tools.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace host_inspect {

using studio::format_containers_report;
using studio::format_logs_report;
using studio::format_restart_report;

void PrintTo(const ContainerSummary& c, std::ostream* os) {
  *os << "{" << c.id << " | " << c.image << " | " << c.name << " | " << c.status << " | " << c.ports
      << "}";
}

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

const std::vector<ContainerSummary> k_two_containers{
    {"6965edfd72e1", "localhost/vc-test:1", "web", "Up 3 seconds", "127.0.0.1:18099->8080/tcp"},
    {"dde75c856295", "busybox", "quiet", "Up 1 second", ""},
};

TEST(ContainersReport, ListsNameIdImageAndPortsWithoutStatus) {
  EXPECT_EQ(format_containers_report(k_two_containers, false),
            "\n--- RUNNING CONTAINERS (2) ---\n"
            "web [6965edfd72e1] localhost/vc-test:1 -> Ports: 127.0.0.1:18099->8080/tcp\n"
            "quiet [dde75c856295] busybox -> Ports: \n"
            "\n");
  EXPECT_EQ(format_containers_report(k_two_containers, true),
            "\n\x1b[1;36m--- RUNNING CONTAINERS (2) ---\x1b[0m\n"
            "\x1b[1;32mweb\x1b[0m [\x1b[33m6965edfd72e1\x1b[0m] \x1b[37mlocalhost/vc-test:1\x1b[0m"
            " -> Ports: \x1b[36m127.0.0.1:18099->8080/tcp\x1b[0m\n"
            "\x1b[1;32mquiet\x1b[0m [\x1b[33mdde75c856295\x1b[0m] \x1b[37mbusybox\x1b[0m"
            " -> Ports: \x1b[36m\x1b[0m\n"
            "\n");
}

TEST(ContainersReport, EmptyListIsOneYellowLine) {
  EXPECT_EQ(format_containers_report({}, false),
            "No running containers found (or Docker daemon is not active).\n");
  EXPECT_EQ(format_containers_report({}, true),
            "\x1b[33mNo running containers found (or Docker daemon is not active).\x1b[0m\n");
}

TEST(LogsReport, TitleThenLogTextUnchanged) {
  const std::string log = "out 1\n\x1b[31mraw\x1b[0m {}\n\nerr 1\n";
  EXPECT_EQ(format_logs_report("web", 7, log, false),
            "\n--- LOGS FOR 'web' (TAIL 7) ---\n" + log + "\n\n");
  EXPECT_EQ(format_logs_report("", 18446744073709551615U, "", true),
            "\n\x1b[1;36m--- LOGS FOR '' (TAIL 18446744073709551615) ---\x1b[0m\n\n\n");
}

TEST(RestartReport, MessageInBoldGreen) {
  EXPECT_EQ(format_restart_report("Container 'web' restarted successfully.", false),
            "\nContainer 'web' restarted successfully.\n\n");
  EXPECT_EQ(format_restart_report("Container 'web' restarted successfully.", true),
            "\n\x1b[1;32mContainer 'web' restarted successfully.\x1b[0m\n\n");
}

}  // namespace
}  // namespace host_inspect
