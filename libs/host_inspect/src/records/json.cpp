/*
 * Turns port, container, socket and kill records into JSON values, writes those as text and reads
 * JSON text back. Each record's to_json builds an object member by member, and lists go through
 * list_json, which picks the overload by the element's type. Larger records are put together from
 * the smaller ones' overloads. A parse error comes back as a failed Result instead of an
 * exception.
 */
#include "host_inspect/json.hpp"

namespace host_inspect {

namespace {

// Texts reaching the writer are valid UTF-8 (child output is decoded with
// replacement), so the replace handler never fires; it keeps dump() from throwing.
constexpr auto k_utf8_policy = nlohmann::json::error_handler_t::replace;

// The members of a KillResult; the JSON type decides their order.
template <typename Json>
Json kill_result_json(const KillResult& result) {
  Json out = Json::object();
  out["port"] = result.port;
  out["pid"] = result.pid;
  out["process_name"] = result.process_name;
  out["success"] = result.success;
  out["message"] = result.message;
  return out;
}

template <typename Record>
RecordJson list_json(const std::vector<Record>& records) {
  // Made an array up front, so that an empty list is written as [] and not as null.
  RecordJson out = RecordJson::array();
  for (const auto& record : records) {
    out.push_back(to_json(record));
  }
  return out;
}

}  // namespace

RecordJson to_json(const ListeningPort& port) {
  RecordJson out = RecordJson::object();
  out["protocol"] = port.protocol;
  out["local_addr"] = port.local_addr;
  out["port"] = port.port;
  out["state"] = port.state;
  out["pid"] = port.pid;
  out["process_name"] = port.process_name;
  return out;
}

RecordJson to_json(const ContainerSummary& container) {
  RecordJson out = RecordJson::object();
  out["id"] = container.id;
  out["image"] = container.image;
  out["name"] = container.name;
  out["status"] = container.status;
  out["ports"] = container.ports;
  return out;
}

RecordJson to_json(const std::vector<ListeningPort>& ports) { return list_json(ports); }

RecordJson to_json(const std::vector<ContainerSummary>& containers) {
  return list_json(containers);
}

RecordJson to_json(const TelemetrySnapshot& snapshot) {
  RecordJson out = RecordJson::object();
  // Both counts are copied from the snapshot, not worked out from the lists beside them.
  out["active_ports_count"] = snapshot.active_ports_count;
  out["listening_ports"] = to_json(snapshot.listening_ports);
  out["containers_count"] = snapshot.containers_count;
  out["containers"] = to_json(snapshot.containers);
  out["docker_available"] = snapshot.docker_available;
  return out;
}

RecordJson to_json(const KillResult& result) { return kill_result_json<RecordJson>(result); }

RecordJson to_json(const PortHolder& holder) {
  RecordJson out = RecordJson::object();
  out["pid"] = holder.pid;
  out["process_name"] = holder.process_name;
  // The member is there even without a uid, as null. The test is for presence, so uid 0 is written
  // as 0.
  out["uid"] = holder.uid ? RecordJson(*holder.uid) : RecordJson(nullptr);
  out["user"] = holder.user;
  out["command_line"] = holder.command_line;
  return out;
}

RecordJson to_json(const LingeringSocket& socket) {
  RecordJson out = RecordJson::object();
  out["local_addr"] = socket.local_addr;
  out["state"] = socket.state;
  out["seconds_left"] = socket.seconds_left;
  out["uid"] = socket.uid ? RecordJson(*socket.uid) : RecordJson(nullptr);
  return out;
}

RecordJson to_json(const PortReport& report) {
  RecordJson out = RecordJson::object();
  out["port"] = report.port;
  out["records"] = list_json(report.records);
  out["holders"] = list_json(report.holders);
  // No container gives null, so a reader can rely on the key.
  out["container"] = report.container ? to_json(*report.container) : RecordJson(nullptr);
  out["lingering"] = list_json(report.lingering);
  return out;
}

JsonObject kill_result_object(const KillResult& result) {
  return kill_result_json<JsonObject>(result);
}

std::string write_compact(const RecordJson& value) {
  return value.dump(-1, ' ', false, k_utf8_policy);
}
std::string write_compact(const JsonObject& value) {
  return value.dump(-1, ' ', false, k_utf8_policy);
}
std::string write_pretty(const RecordJson& value) {
  return value.dump(2, ' ', false, k_utf8_policy);
}
std::string write_pretty(const JsonObject& value) {
  return value.dump(2, ' ', false, k_utf8_policy);
}

// The text must be exactly one JSON value: empty input, or anything but whitespace after the
// value, makes parse throw, and the exception's text becomes the error.
Result<JsonObject> parse_json(std::string_view text) {
  try {
    return JsonObject::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// Null means that `value` is no object or lacks the key; a member that holds JSON null still gives
// a pointer. The pointer leads into `value` and must not outlive it.
const JsonObject* find_member(const JsonObject& value, std::string_view key) {
  if (!value.is_object()) {
    return nullptr;
  }
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace host_inspect
