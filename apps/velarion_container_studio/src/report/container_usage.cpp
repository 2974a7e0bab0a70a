/*
 * Joins containers with their CPU and memory figures, as console text or as JSON. Containers and
 * usage arrive as two separate lists and are matched by id through usage_of. The container list
 * decides which entries the two wide forms show, and a container without figures keeps its place
 * with dashes or nulls. usage_json instead goes by the usage list alone.
 */
#include "report/container_usage.hpp"

#include "host_inspect/json.hpp"
#include "report/console_report.hpp"
#include "terminal/colour.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace studio {

namespace {

host_inspect::RecordJson figures(const host_inspect::ContainerUsage* usage) {
  host_inspect::RecordJson json = host_inspect::RecordJson::object();
  // The four keys are written even without figures, so a reader of the JSON finds the same fields
  // on each entry and tests for null, not for a missing key.
  if (usage == nullptr) {
    for (const char* name :
         {"cpu_percent", "memory_bytes", "memory_limit_bytes", "memory_percent"}) {
      json[name] = nullptr;
    }
    return json;
  }
  if (usage->cpu_known) {
    json["cpu_percent"] = usage->cpu_percent;
  } else {
    json["cpu_percent"] = nullptr;
  }
  json["memory_bytes"] = usage->memory_bytes;
  json["memory_limit_bytes"] = usage->memory_limit_bytes;
  json["memory_percent"] = usage->memory_percent;
  return json;
}

// Go's %.4g, which fmt writes the same way but for the exponent form no
// size reaches.
std::string four_digits(double value) { return fmt::format("{:.4g}", value); }

}  // namespace

std::string format_bytes(double bytes) {
  static constexpr std::array<const char*, 9> k_units{"B",   "KiB", "MiB", "GiB", "TiB",
                                                      "PiB", "EiB", "ZiB", "YiB"};
  std::size_t unit = 0;
  // Stops at the last unit however large the value is, which keeps the index inside the table. For
  // example, 1572864 is divided twice, to 1536 and then 1.5, and gives "1.5MiB".
  while (bytes >= 1024 && unit + 1 < k_units.size()) {
    bytes /= 1024;
    ++unit;
  }
  return four_digits(bytes) + k_units[unit];
}

// The value is already a percentage and is not scaled: 0.52 gives "0.52%", not "52.00%".
std::string format_percent(double percent) { return fmt::format("{:.2f}%", percent); }

// The id must match exactly, and the first match wins. The pointer refers into the caller's
// vector, so it is valid only while that vector lives and is not changed.
const host_inspect::ContainerUsage* usage_of(const std::vector<host_inspect::ContainerUsage>& usage,
                                             const std::string& id) {
  for (const auto& each : usage) {
    if (each.id == id) {
      return &each;
    }
  }
  return nullptr;
}

std::string format_wide_containers_report(
    const std::vector<host_inspect::ContainerSummary>& containers,
    const std::vector<host_inspect::ContainerUsage>& usage, bool colour) {
  if (containers.empty()) {
    return format_containers_report(containers, colour);
  }
  std::string out = format_containers_heading(containers.size(), colour);
  for (const auto& container : containers) {
    out += format_container_line(container, colour);
    // This local hides the helper figures() inside the if and its else. An unknown CPU value shows
    // as "--" while the memory figures are still printed.
    if (const auto* figures = usage_of(usage, container.id)) {
      out += fmt::format(
          "  CPU {}  MEM {} / {} ({})\n",
          paint(colour, k_bold_yellow,
                figures->cpu_known ? format_percent(figures->cpu_percent) : "--"),
          paint(colour, k_bold_yellow, format_bytes(static_cast<double>(figures->memory_bytes))),
          format_bytes(static_cast<double>(figures->memory_limit_bytes)),
          format_percent(figures->memory_percent));
    } else {
      out += "  CPU --  MEM --\n";
    }
  }
  out += '\n';
  return out;
}

std::string wide_containers_json(const std::vector<host_inspect::ContainerSummary>& containers,
                                 const std::vector<host_inspect::ContainerUsage>& usage) {
  host_inspect::RecordJson list = host_inspect::RecordJson::array();
  for (const auto& container : containers) {
    host_inspect::RecordJson json = host_inspect::to_json(container);
    // Kept in a named variable because items() refers to the object it is called on, which has to
    // outlive the loop.
    const host_inspect::RecordJson extra = figures(usage_of(usage, container.id));
    for (const auto& [key, value] : extra.items()) {
      json[key] = value;
    }
    list.push_back(std::move(json));
  }
  return host_inspect::write_compact(list) + "\n";
}

std::string usage_json(const std::vector<host_inspect::ContainerUsage>& usage) {
  host_inspect::RecordJson list = host_inspect::RecordJson::array();
  for (const auto& each : usage) {
    host_inspect::RecordJson json = host_inspect::RecordJson::object();
    json["id"] = each.id;
    json["name"] = each.name;
    const host_inspect::RecordJson extra = figures(&each);
    for (const auto& [key, value] : extra.items()) {
      json[key] = value;
    }
    list.push_back(std::move(json));
  }
  return host_inspect::write_compact(list);
}

}  // namespace studio
