/*
 * Turns the engine's JSON replies into container rows, usage readings and error texts. The JSON is
 * parsed without exceptions: a text that is not JSON becomes a discarded value, which then fails
 * the test for an array or object. Members are read through small helpers that give empty text,
 * zero or an empty object for one that is missing or of another type, so that an odd field does
 * not cost the whole reply. The listing goes through the ID, image, name and port helpers, and
 * text from the engine is put through decode_utf8_lossy before it enters a record.
 */
#include "containers/engine_records.hpp"

#include "host_inspect/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

namespace host_inspect {

namespace {

using nlohmann::json;

std::string text_member(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Zero stands both for a real 0 and for a member that is missing or not a number, so callers that
// must tell them apart treat 0 as unknown.
template <typename Number>
Number number_member(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_number() ? found->get<Number>() : Number{};
}

// Returns a reference, so nested lookups can be chained without checks. The empty object is static
// because the reference must outlive the call; a found member lives only as long as `object` does.
const json& object_member(const json& object, const char* name) {
  static const json k_empty = json::object();
  const auto found = object.find(name);
  return found != object.end() && found->is_object() ? *found : k_empty;
}

// The client's short form of an ID: what follows "sha256:", 12 digits at most.
std::string truncated_id(std::string_view id) {
  if (const std::size_t colon = id.find(':'); colon != std::string_view::npos) {
    id.remove_prefix(colon + 1);
  }
  // "sha256:0123456789abcdef" gives "0123456789ab"; a shorter ID comes back whole.
  return std::string(id.substr(0, 12));
}

// The image as `docker ps` shows it: an ID cut short, a digest dropped (the
// tag kept), Docker Hub's own prefixes left out.
std::string short_image(const std::string& image, const std::string& image_id) {
  if (image.empty()) {
    return "<no image>";
  }
  // Both sides are cut first, so an image given by its ID matches with or without "sha256:". A
  // name such as "nginx:1.25" is cut to "1.25" here, which does not equal 12 digits of an ID.
  if (truncated_id(image_id) == truncated_id(image)) {
    return truncated_id(image);
  }
  std::string_view shown = image;
  if (const std::size_t at = shown.find('@'); at != std::string_view::npos) {
    shown = shown.substr(0, at);
  }
  // The longer prefix must be tried first: "docker.io/library/nginx" becomes "nginx", while
  // "docker.io/" alone would leave "library/nginx". The size test keeps an image that is nothing
  // but the prefix from becoming empty.
  for (const std::string_view prefix : {"docker.io/library/", "docker.io/"}) {
    if (shown.starts_with(prefix) && shown.size() > prefix.size()) {
      shown.remove_prefix(prefix.size());
      break;
    }
  }
  return std::string(shown);
}

// The first name that is not a legacy link ("/other/alias"), without its "/".
std::string first_name(const json& names) {
  if (!names.is_array()) {
    return {};
  }
  for (const auto& name : names) {
    if (!name.is_string()) {
      continue;
    }
    std::string_view text = name.get_ref<const std::string&>();
    if (text.starts_with('/')) {
      text.remove_prefix(1);
    }
    // A slash left after the leading one marks a link: ["/web/db", "/db"] gives "db". With links
    // alone the name is empty.
    if (text.find('/') == std::string_view::npos) {
      return std::string(text);
    }
  }
  return {};
}

// One element of the "Ports" array. An empty ip means the port has no host address, and
// ports_column then ignores public_port.
struct PortEntry {
  std::string ip;
  std::uint16_t private_port = 0;
  std::uint16_t public_port = 0;
  std::string type;
};

// An order for addresses as the client sorts them: IPv4 before IPv6, IPv4
// by its numbers; IPv6 by its text.
std::tuple<int, std::array<unsigned, 4>, std::string> address_order(const std::string& ip) {
  // The first tuple member ranks the kinds: 0 for no address, 1 for IPv4, 2 for the rest.
  if (ip.empty()) {
    return {0, {}, {}};
  }
  const auto parts = split_at(ip, ".");
  std::array<unsigned, 4> numbers{};
  if (parts.size() == 4) {
    bool all = true;
    for (std::size_t index = 0; index < 4; ++index) {
      const auto number = parse_unsigned<std::uint16_t>(parts[index]);
      all = all && number.has_value();
      numbers[index] = number.value_or(0);
    }
    if (all) {
      return {1, numbers, {}};
    }
  }
  return {2, {}, ip};
}

// Brackets keep the colons of an IPv6 address apart from the one before the port: "::1" and 80
// give "[::1]:80".
std::string host_and_port(const std::string& ip, std::string_view port) {
  return ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port)
                                           : fmt::format("{}:{}", ip, port);
}

std::string port_group(const std::string& ip, const std::string& type, std::uint16_t first,
                       std::uint16_t last) {
  const std::string range =
      first == last ? fmt::format("{}", first) : fmt::format("{}-{}", first, last);
  if (ip.empty()) {
    return fmt::format("{}/{}", range, type);
  }
  return fmt::format("{}->{}/{}", host_and_port(ip, range), range, type);
}

}  // namespace

std::string ports_column(const json& ports) {
  std::vector<PortEntry> entries;
  if (ports.is_array()) {
    for (const auto& port : ports) {
      if (port.is_object()) {
        entries.push_back(
            PortEntry{text_member(port, "IP"), number_member<std::uint16_t>(port, "PrivatePort"),
                      number_member<std::uint16_t>(port, "PublicPort"), text_member(port, "Type")});
      }
    }
  }
  // The private port leads the order because the grouping below extends a range only by the next
  // higher number.
  std::sort(entries.begin(), entries.end(), [](const PortEntry& a, const PortEntry& b) {
    return std::tuple(a.private_port, address_order(a.ip), a.public_port, a.type) <
           std::tuple(b.private_port, address_order(b.ip), b.public_port, b.type);
  });
  // Consecutive ports of one address and protocol form one range, as the
  // client writes them; a port published under another number stands alone.
  struct Group {
    std::string ip;
    std::string type;
    std::uint16_t first = 0;
    std::uint16_t last = 0;
  };
  // Holds the one range still open for each address and protocol. The map sorts by key, so
  // group_order keeps the order in which the groups first appeared.
  std::map<std::pair<std::string, std::string>, Group> groups;
  std::vector<std::pair<std::string, std::string>> group_order;
  std::vector<std::string> result;
  std::vector<std::string> mappings;
  for (const PortEntry& entry : entries) {
    if (!entry.ip.empty() && entry.public_port != entry.private_port) {
      mappings.push_back(fmt::format("{}->{}/{}",
                                     host_and_port(entry.ip, std::to_string(entry.public_port)),
                                     entry.private_port, entry.type));
      continue;
    }
    const auto key = std::pair(entry.ip, entry.type);
    const auto found = groups.find(key);
    if (found == groups.end()) {
      groups.emplace(key, Group{entry.ip, entry.type, entry.private_port, entry.private_port});
      group_order.push_back(key);
      continue;
    }
    Group& group = found->second;
    if (entry.private_port == static_cast<std::uint16_t>(group.last + 1)) {
      group.last = entry.private_port;
      continue;
    }
    // A gap closes the range: with 80, 81 and 443, "80-81" is written here and 443 opens the next
    // one. A repeated port is no successor either, so it also starts anew.
    result.push_back(port_group(group.ip, group.type, group.first, group.last));
    group.first = group.last = entry.private_port;
  }
  // The last range of each group is still open after the loop. The column thus lists ranges closed
  // by a gap, then these, then the renumbered ports.
  for (const auto& key : group_order) {
    const Group& group = groups.at(key);
    result.push_back(port_group(group.ip, group.type, group.first, group.last));
  }
  result.insert(result.end(), mappings.begin(), mappings.end());
  std::string column;
  for (const auto& piece : result) {
    column += (column.empty() ? "" : ", ") + piece;
  }
  return column;
}

Result<std::vector<ContainerSummary>> containers_from_listing(std::string_view text) {
  const json listing = json::parse(text, nullptr, false);
  // An empty array is a valid reply and gives an empty list.
  if (!listing.is_array()) {
    return fail("The engine's container list is not a JSON array");
  }
  std::vector<ContainerSummary> containers;
  for (const auto& entry : listing) {
    // Must come before the lookups below, since value() throws on anything but an object.
    if (!entry.is_object()) {
      continue;
    }
    const auto ports = entry.find("Ports");
    containers.push_back(ContainerSummary{
        decode_utf8_lossy(truncated_id(text_member(entry, "Id"))),
        decode_utf8_lossy(short_image(text_member(entry, "Image"), text_member(entry, "ImageID"))),
        decode_utf8_lossy(first_name(entry.value("Names", json()))),
        decode_utf8_lossy(text_member(entry, "Status")),
        decode_utf8_lossy(ports != entry.end() ? ports_column(*ports) : std::string())});
  }
  return containers;
}

std::string engine_complaint(std::string_view body) {
  const json reply = json::parse(body, nullptr, false);
  std::string said;
  if (reply.is_object()) {
    said = text_member(reply, "message");
  }
  // A reply that is not JSON, or has no message, is quoted as it stands, without the white space
  // around it.
  if (said.empty()) {
    said = std::string(trim_whitespace(decode_utf8_lossy(body)));
  }
  return "Error response from daemon: " + decode_utf8_lossy(said);
}

// With CPU time from 100 to 300, system time from 1000 to 2000 and 4 CPUs, the result is 200 /
// 1000 * 4 * 100 = 80. As doubles, counters that went back give a negative change, not a huge one,
// and the test on system_delta also prevents a division by zero.
double cpu_percent_between(double previous_cpu, double previous_system, double cpu, double system,
                           double online_cpus) {
  const double cpu_delta = cpu - previous_cpu;
  const double system_delta = system - previous_system;
  return system_delta > 0 && cpu_delta > 0 ? cpu_delta / system_delta * online_cpus * 100.0 : 0.0;
}

Result<StatsReading> usage_from_stats(std::string_view text) {
  const json stats = json::parse(text, nullptr, false);
  if (!stats.is_object()) {
    return fail("The engine's statistics are not a JSON object");
  }
  const json& cpu = object_member(stats, "cpu_stats");
  const json& previous = object_member(stats, "precpu_stats");
  const auto total_usage = [](const json& sample) {
    return number_member<double>(object_member(sample, "cpu_usage"), "total_usage");
  };
  double online = number_member<double>(cpu, "online_cpus");
  // Without online_cpus, the length of the per-CPU list is taken; with neither, the count stays 0
  // and so does the CPU %.
  if (online == 0) {
    const auto per_cpu = object_member(cpu, "cpu_usage").find("percpu_usage");
    // The iterator may be compared with this end() because both object_member calls return the
    // same object.
    online = per_cpu != object_member(cpu, "cpu_usage").end() && per_cpu->is_array()
                 ? static_cast<double>(per_cpu->size())
                 : 0;
  }
  StatsReading reading;
  ContainerUsage& usage = reading.usage;
  std::string name = text_member(stats, "name");
  if (name.starts_with('/')) {
    name.erase(0, 1);
  }
  usage.name = decode_utf8_lossy(name);
  usage.id = decode_utf8_lossy(truncated_id(text_member(stats, "id")));
  reading.cpu_total = total_usage(cpu);
  reading.system_total = number_member<double>(cpu, "system_cpu_usage");
  reading.online_cpus = online;
  usage.cpu_seconds = reading.cpu_total / 1e9;
  // An engine that took no previous sample (podman) leaves it zero.
  const double previous_system = number_member<double>(previous, "system_cpu_usage");
  // Without a previous sample cpu_known and cpu_percent keep their defaults; the totals in
  // `reading` are what cpu_percent_between needs once a second reading exists.
  if (previous_system > 0) {
    usage.cpu_known = true;
    usage.cpu_percent = cpu_percent_between(total_usage(previous), previous_system,
                                            reading.cpu_total, reading.system_total, online);
  }
  // The memory in use without the inactive file cache: total_inactive_file
  // under cgroup v1, inactive_file under v2.
  const json& memory = object_member(stats, "memory_stats");
  const json& memory_stats = object_member(memory, "stats");
  const auto in_use = number_member<std::uint64_t>(memory, "usage");
  usage.memory_bytes = in_use;
  // The cache is subtracted only when it is smaller than the usage, since the unsigned difference
  // would wrap otherwise: 100 MiB in use with 30 MiB inactive gives 70 MiB. If neither member
  // qualifies, the full usage stands.
  if (const auto v1 = memory_stats.find("total_inactive_file");
      v1 != memory_stats.end() && v1->is_number() && v1->get<std::uint64_t>() < in_use) {
    usage.memory_bytes = in_use - v1->get<std::uint64_t>();
  } else if (const auto v2 = number_member<std::uint64_t>(memory_stats, "inactive_file");
             v2 < in_use) {
    usage.memory_bytes = in_use - v2;
  }
  usage.memory_limit_bytes = number_member<std::uint64_t>(memory, "limit");
  // A limit that is 0 or missing leaves the percentage at its default and avoids dividing by zero.
  if (usage.memory_limit_bytes != 0) {
    usage.memory_percent = static_cast<double>(usage.memory_bytes) /
                           static_cast<double>(usage.memory_limit_bytes) * 100.0;
  }
  return reading;
}

}  // namespace host_inspect
