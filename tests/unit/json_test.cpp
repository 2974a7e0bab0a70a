// JSON forms of the records: member order, escaping, layouts, and reading.
#include "host_inspect/json.hpp"

#include <gtest/gtest.h>

namespace host_inspect {
namespace {

TEST(RecordJson, EmptySnapshotCompact) {
  TelemetrySnapshot snapshot;
  snapshot.docker_available = true;
  EXPECT_EQ(compact_json(snapshot),
            R"({"active_ports_count":0,"listening_ports":[],"containers_count":0,)"
            R"("containers":[],"docker_available":true})");
}

TEST(RecordJson, FullSnapshotCompactInFieldOrder) {
  TelemetrySnapshot snapshot;
  snapshot.listening_ports = {{"TCP", "[::]:65535", 65535, "LISTENING", 4294967295U, "a.exe"}};
  snapshot.active_ports_count = 1;
  snapshot.containers = {{"c4439e2d7734", "localhost/vc-test:1", "vc-web", "Up 1 second ago", ""}};
  snapshot.containers_count = 1;
  EXPECT_EQ(compact_json(snapshot),
            R"({"active_ports_count":1,"listening_ports":[{"protocol":"TCP",)"
            R"("local_addr":"[::]:65535","port":65535,"state":"LISTENING","pid":4294967295,)"
            R"("process_name":"a.exe"}],"containers_count":1,"containers":[{"id":"c4439e2d7734",)"
            R"("image":"localhost/vc-test:1","name":"vc-web","status":"Up 1 second ago",)"
            R"("ports":""}],"docker_available":false})");
}

TEST(RecordJson, PrettyLayout) {
  const std::vector<ListeningPort> ports{{"TCP", "0.0.0.0:0", 0, "LISTENING", 0, "x"}};
  EXPECT_EQ(pretty_json(ports),
            "[\n"
            "  {\n"
            "    \"protocol\": \"TCP\",\n"
            "    \"local_addr\": \"0.0.0.0:0\",\n"
            "    \"port\": 0,\n"
            "    \"state\": \"LISTENING\",\n"
            "    \"pid\": 0,\n"
            "    \"process_name\": \"x\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(pretty_json(std::vector<ContainerSummary>{}), "[]");
  EXPECT_EQ(write_pretty(JsonObject::object()), "{}");
  TelemetrySnapshot empty;
  EXPECT_EQ(pretty_json(empty),
            "{\n  \"active_ports_count\": 0,\n  \"listening_ports\": [],\n"
            "  \"containers_count\": 0,\n  \"containers\": [],\n  \"docker_available\": false\n}");
}

TEST(RecordJson, TextEscaping) {
  ListeningPort port;
  port.process_name = std::string("q\" b\\ \b\t\n\f\r \x01\x1f \x7f / caf\xC3\xA9 \xE2\x82\xAC");
  const std::string json = compact_json(port);
  EXPECT_NE(json.find(R"("process_name":"q\" b\\ \b\t\n\f\r \u0001\u001f )"
                      "\x7f / caf\xC3\xA9 \xE2\x82\xAC\"}"),
            std::string::npos)
      << json;
}

TEST(KillResultJson, RecordAndDynamicPathsDifferOnlyInOrder) {
  const KillResult result{3000, 812, "node.exe", true,
                          "Successfully killed process 'node.exe' (PID 812) locking port 3000"};
  EXPECT_EQ(compact_json(result),
            R"({"port":3000,"pid":812,"process_name":"node.exe","success":true,)"
            R"("message":"Successfully killed process 'node.exe' (PID 812) locking port 3000"})");
  EXPECT_EQ(write_compact(kill_result_object(result)),
            R"({"message":"Successfully killed process 'node.exe' (PID 812) locking port 3000",)"
            R"("pid":812,"port":3000,"process_name":"node.exe","success":true})");
}

TEST(PortReportJson, HoldersContainerAndLingeringInFieldOrder) {
  PortReport held;
  held.port = 8080;
  held.records = {ListeningPort{"TCP", "0.0.0.0:8080", 8080, "LISTENING", 0, "Unknown"}};
  held.holders = {PortHolder{0, "Unknown", 105, "postgres", "", 0},
                  PortHolder{812, "conmon", std::nullopt, "", "conmon --api-version 1", 99}};
  held.container = ContainerSummary{"c4439e2d7734", "localhost/vc-test:1", "vc-web", "Up",
                                    "0.0.0.0:8080->8080/tcp"};
  EXPECT_EQ(compact_json(held),
            R"({"port":8080,"records":[{"protocol":"TCP","local_addr":"0.0.0.0:8080","port":8080,)"
            R"("state":"LISTENING","pid":0,"process_name":"Unknown"}],"holders":[{"pid":0,)"
            R"("process_name":"Unknown","uid":105,"user":"postgres","command_line":""},)"
            R"({"pid":812,"process_name":"conmon","uid":null,"user":"",)"
            R"("command_line":"conmon --api-version 1"}],"container":{"id":"c4439e2d7734",)"
            R"("image":"localhost/vc-test:1","name":"vc-web","status":"Up",)"
            R"("ports":"0.0.0.0:8080->8080/tcp"},"lingering":[]})");
  PortReport free;
  free.port = 9;
  free.lingering = {LingeringSocket{"127.0.0.1:9", "TIME_WAIT", 58, std::nullopt}};
  EXPECT_EQ(compact_json(free),
            R"({"port":9,"records":[],"holders":[],"container":null,"lingering":[)"
            R"({"local_addr":"127.0.0.1:9","state":"TIME_WAIT","seconds_left":58,"uid":null}]})");
}

TEST(DynamicObject, KeysInByteOrderWhateverTheInsertionOrder) {
  JsonObject reply;
  reply["result"] = JsonObject::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = 1;
  reply["Zed"] = true;
  EXPECT_EQ(write_compact(reply), R"({"Zed":true,"id":1,"jsonrpc":"2.0","result":{}})");
}

TEST(ParseJson, WholeTextWithSurroundingWhitespace) {
  const auto value = parse_json(" \t\r\n{\"port\": 70000, \"a\": 1, \"a\": 2}\n ");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ((*value)["a"], 2);  // the last duplicate wins
  EXPECT_TRUE((*value)["port"].is_number_unsigned());
}

TEST(ParseJson, FailuresCarryTheReadersMessage) {
  for (const char* text : {"", "{} {}", "{\"a\":1} x", "{\"a\":", "nul"}) {
    const auto value = parse_json(text);
    ASSERT_FALSE(value) << text;
    EXPECT_NE(value.error().message.find("parse error"), std::string::npos) << text;
  }
}

TEST(ParseJson, NumbersKeepTheirKinds) {
  const auto value = parse_json(R"([1, -1, 1.5, 1e3, 18446744073709551615, 18446744073709551616])");
  ASSERT_TRUE(value);
  EXPECT_TRUE((*value)[0].is_number_unsigned());
  EXPECT_TRUE((*value)[1].is_number_integer() && !(*value)[1].is_number_unsigned());
  EXPECT_TRUE((*value)[2].is_number_float());
  EXPECT_TRUE((*value)[3].is_number_float());
  EXPECT_TRUE((*value)[4].is_number_unsigned());
  EXPECT_TRUE((*value)[5].is_number_float());
}

TEST(FindMember, OnlyInObjects) {
  const auto object = parse_json(R"({"port": 1})");
  ASSERT_TRUE(object);
  ASSERT_NE(find_member(*object, "port"), nullptr);
  EXPECT_EQ(*find_member(*object, "port"), 1);
  EXPECT_EQ(find_member(*object, "id"), nullptr);
  EXPECT_EQ(find_member(JsonObject::array({1}), "port"), nullptr);
  EXPECT_EQ(find_member(JsonObject("port"), "port"), nullptr);
}

}  // namespace
}  // namespace host_inspect
