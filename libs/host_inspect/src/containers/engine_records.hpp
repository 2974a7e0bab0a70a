// The engine API's JSON read into the records, in the forms the `docker`
// client prints them, so that both paths give the same texts.
#pragma once

#include "host_inspect/containers.hpp"
#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace host_inspect {

// The running containers of a GET /containers/json reply, as `docker ps
// --format` prints them: the ID cut to 12 digits, the image in its short
// form, the first name that is not a link, the status text, and the ports
// grouped into ranges.
Result<std::vector<ContainerSummary>> containers_from_listing(std::string_view json);

// The ports column for the "Ports" array of one listed container.
std::string ports_column(const nlohmann::json& ports);

// What the engine said in a failed reply: "Error response from daemon: "
// and its "message", as the client prints it.
std::string engine_complaint(std::string_view body);

// One GET /containers/{id}/stats reply: the container's resource use,
// computed as `docker stats` does (CPU % from the change against the
// previous sample, "precpu_stats", times the online CPUs; memory without
// the inactive file cache), and the CPU counters for a later reading.
struct StatsReading {
  ContainerUsage usage;     // CPU % known only when the engine gave a previous sample
  double cpu_total = 0;     // nanoseconds the container used
  double system_total = 0;  // nanoseconds of the whole system
  double online_cpus = 0;
};
Result<StatsReading> usage_from_stats(std::string_view json);

// `docker stats`' CPU %: the container's share of the system's time between
// two readings, times the online CPUs; 0 when either did not grow.
double cpu_percent_between(double previous_cpu, double previous_system, double cpu, double system,
                           double online_cpus);

}  // namespace host_inspect
