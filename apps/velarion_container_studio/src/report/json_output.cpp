/*
 * Writes the results of the commands as compact JSON. Records that have a conversion in
 * host_inspect go through it, and fields that belong only to this output are added to the object
 * before it is written. The console forms pass through document(), which ends them with a line
 * feed; port_report_json returns its text without one.
 */
#include "report/json_output.hpp"

#include "host_inspect/json.hpp"
#include "host_inspect/port_report.hpp"

namespace studio {

namespace {

std::string document(std::string compact) { return compact + "\n"; }

}  // namespace

std::string ports_json(const std::vector<host_inspect::ListeningPort>& ports) {
  return document(host_inspect::compact_json(ports));
}

std::string containers_json(const std::vector<host_inspect::ContainerSummary>& containers) {
  return document(host_inspect::compact_json(containers));
}

std::string port_report_json(const host_inspect::PortReport& report) {
  host_inspect::RecordJson json = host_inspect::to_json(report);
  host_inspect::RecordJson diagnosis = host_inspect::RecordJson::array();
  for (const auto& socket : report.lingering) {
    diagnosis.push_back(host_inspect::describe_lingering(socket));
  }
  // After the sockets' sentences, which go one for one with "lingering".
  if (!report.engine_silence.empty()) {
    // With this entry "diagnosis" can be one longer than "lingering", so a reader pairing the two
    // by index must stop at the end of "lingering".
    diagnosis.push_back(report.engine_silence);
  }
  json["diagnosis"] = std::move(diagnosis);
  return host_inspect::write_compact(json);
}

std::string kill_json(const host_inspect::KillResult& result) {
  host_inspect::RecordJson json = host_inspect::to_json(result);
  host_inspect::RecordJson ended = host_inspect::RecordJson::array();
  for (const auto& process : result.ended) {
    host_inspect::RecordJson entry = host_inspect::RecordJson::object();
    entry["pid"] = process.pid;
    entry["process_name"] = process.process_name;
    entry["how"] = process.how;
    ended.push_back(std::move(entry));
  }
  json["ended"] = std::move(ended);
  return document(host_inspect::write_compact(json));
}

std::string logs_json(std::string_view id_or_name, std::uint64_t tail, std::string_view log_text) {
  host_inspect::RecordJson logs = host_inspect::RecordJson::object();
  logs["id_or_name"] = id_or_name;
  logs["tail"] = tail;
  logs["logs"] = log_text;
  return document(host_inspect::write_compact(logs));
}

std::string restart_json(std::string_view message) {
  host_inspect::JsonObject reply = host_inspect::JsonObject::object();
  reply["message"] = message;
  // Success is fixed here, not passed in, so this is only for a restart that worked.
  reply["success"] = true;
  return document(host_inspect::write_compact(reply));
}

std::string wait_json(const std::vector<WaitedPort>& ports) {
  // Both returns must have the same type, since the lambda's return type is deduced from them.
  const auto one = [](const WaitedPort& port) {
    if (port.holder) {
      return host_inspect::to_json(*port.holder);
    }
    host_inspect::RecordJson free = host_inspect::RecordJson::object();
    free["port"] = port.port;
    free["free"] = true;
    return free;
  };
  // One port gives a bare object, not an array of one. Ports 80, held, and 81, free, give an array
  // with the listener's record first and {"port":81,"free":true} second; an empty list gives [].
  if (ports.size() == 1) {
    return document(host_inspect::write_compact(one(ports.front())));
  }
  host_inspect::RecordJson all = host_inspect::RecordJson::array();
  for (const auto& port : ports) {
    all.push_back(one(port));
  }
  return document(host_inspect::write_compact(all));
}

}  // namespace studio
