// JSON forms of the records. Records are written with their members in field
// order (RecordJson); objects assembled member by member (JsonObject) keep their
// keys sorted by bytes. Both write compact or pretty (two-space) text.
#pragma once

#include "host_inspect/error.hpp"
#include "host_inspect/records.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace host_inspect {

using RecordJson = nlohmann::ordered_json;  // members in insertion order
using JsonObject = nlohmann::json;          // members in key order

RecordJson to_json(const ListeningPort& port);
RecordJson to_json(const ContainerSummary& container);
RecordJson to_json(const TelemetrySnapshot& snapshot);
RecordJson to_json(const KillResult& result);
RecordJson to_json(const std::vector<ListeningPort>& ports);
// {"pid", "process_name", "uid" (null when unknown), "user", "command_line"}
RecordJson to_json(const PortHolder& holder);
// {"local_addr", "state", "seconds_left", "uid" (null when unknown)}
RecordJson to_json(const LingeringSocket& socket);
// {"port", "records": [ListeningPort...], "holders": [PortHolder...],
//  "container": ContainerSummary or null, "lingering": [LingeringSocket...]}
RecordJson to_json(const PortReport& report);
RecordJson to_json(const std::vector<ContainerSummary>& containers);

// A KillResult as a key-ordered object: "message", "pid", "port", "process_name", "success".
JsonObject kill_result_object(const KillResult& result);

// No whitespace at all.
std::string write_compact(const RecordJson& value);
std::string write_compact(const JsonObject& value);
// One member or element per line, indented by two spaces per level.
std::string write_pretty(const RecordJson& value);
std::string write_pretty(const JsonObject& value);

template <typename Record>
std::string compact_json(const Record& record) {
  return write_compact(to_json(record));
}
template <typename Record>
std::string pretty_json(const Record& record) {
  return write_pretty(to_json(record));
}

// Parses one whole JSON text; surrounding whitespace is allowed, anything else
// after the value fails with the reader's message.
[[nodiscard]] Result<JsonObject> parse_json(std::string_view text);

// The member `key` of an object, or nullptr when `value` is no object or lacks it.
const JsonObject* find_member(const JsonObject& value, std::string_view key);

}  // namespace host_inspect
