// Containers with their resource use: `containers -w`, its JSON form and the
// figures' texts as `docker stats` writes them.
#pragma once

#include "host_inspect/containers.hpp"

#include <optional>
#include <string>
#include <vector>

namespace studio {

// "1.523MiB", "7.63GiB", "512B": four significant digits, binary units.
std::string format_bytes(double bytes);

// "12.34%".
std::string format_percent(double percent);

// The figures of the container with `id` among `usage`, if any.
const host_inspect::ContainerUsage* usage_of(const std::vector<host_inspect::ContainerUsage>& usage,
                                             const std::string& id);

// The `containers -w` report: the `containers` report with each line
// followed by "  CPU 0.52%  MEM 1.5MiB / 7.63GiB (0.02%)", or "  CPU --  MEM
// --" for a container the engine gave no figures for.
std::string format_wide_containers_report(
    const std::vector<host_inspect::ContainerSummary>& containers,
    const std::vector<host_inspect::ContainerUsage>& usage, bool colour);

// `containers -w --json`: each container's record with "cpu_percent",
// "memory_bytes", "memory_limit_bytes" and "memory_percent" after it (null
// without figures; "cpu_percent" null when it is not known).
std::string wide_containers_json(const std::vector<host_inspect::ContainerSummary>& containers,
                                 const std::vector<host_inspect::ContainerUsage>& usage);

// What GET /api/containers/usage answers: [{"id":…,"name":…,"cpu_percent":…,
// "memory_bytes":…,"memory_limit_bytes":…,"memory_percent":…}, …].
std::string usage_json(const std::vector<host_inspect::ContainerUsage>& usage);

}  // namespace studio
