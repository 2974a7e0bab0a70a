// The container tools' arguments and results against a stand-in `docker`
// that records its command lines, through the server's own line handling.
#include "mcp/session.hpp"
#include "serve_text.hpp"
#include "stand_in_tools.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <tuple>
#include <vector>

namespace {

using studio::mcp::answer_line;

class ContainerTools : public test_support::StandInTools {
 protected:
  // A tools/call request with id 1 for `tool` with `arguments` (JSON text).
  static std::string call(std::string_view tool, std::string_view arguments) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
           std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}}";
  }
  static std::string text_reply(std::string_view escaped_text) {
    return R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")" + std::string(escaped_text) +
           R"(","type":"text"}]}})";
  }
};

TEST_F(ContainerTools, TailIsPassedWholeAndDefaultsTo50) {
  install("docker", "out 1\nout 2\n", "err 1\n");
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"id_or_name":"web"})", "50"},
      {R"({"id_or_name":"web","tail":null})", "50"},
      {R"({"id_or_name":"web","tail":0})", "0"},
      {R"({"id_or_name":"web","tail":7})", "7"},
      {R"({"id_or_name":"web","tail":7.0})", "7"},
      {R"({"id_or_name":"web","tail":1e1})", "10"},
      {R"({"id_or_name":"web","tail":70000})", "70000"},
      {R"({"id_or_name":"web","tail":18446744073709551615})", "18446744073709551615"},
  };
  for (const auto& [arguments, tail] : cases) {
    EXPECT_EQ(answer_line(call("container_logs", arguments)),
              text_reply(R"(out 1\nout 2\n\nerr 1\n)"))
        << arguments;
  }
  std::vector<std::string> expected;
  for (const auto& entry : cases) {
    expected.push_back("<logs><--tail><" + entry.second + "><--><web>");
  }
  EXPECT_EQ(calls("docker"), expected);
}

// Under every version, 2024-11-05 too, an argument outside the tool's input
// schema is refused naming it, and the client is never run: a port given as
// text was once reported free, and an empty reference reached the client.
TEST_F(ContainerTools, ArgumentsOutsideTheSchemaAreRefusedUnderEveryVersion) {
  install("docker", "");
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"container_logs", R"({"id_or_name":"web","tail":-1})",
       R"(\"tail\" must be a whole number of 0 or more, got -1)"},
      {"container_logs", R"({"id_or_name":"web","tail":2.5})",
       R"(\"tail\" must be a whole number of 0 or more, got 2.5)"},
      {"container_logs", R"({"id_or_name":"web","tail":"7"})",
       R"(\"tail\" must be a whole number of 0 or more, got \"7\")"},
      {"container_logs", "{}", R"(\"id_or_name\" is required)"},
      {"container_logs", "null", R"(\"id_or_name\" is required)"},
      {"restart_container", R"({"id_or_name":5})",
       R"(\"id_or_name\" must be a non-empty string, got 5)"},
      {"restart_container", R"({"id_or_name":""})",
       R"(\"id_or_name\" must be a non-empty string, got \"\")"},
      {"find_port", R"({"port":"49943"})",
       R"(\"port\" must be a whole number from 0 to 65535, got \"49943\")"},
      {"kill_port", R"({"port":70000})",
       R"(\"port\" must be a whole number from 0 to 65535, got 70000)"},
  };
  for (const auto& [tool, arguments, why] : cases) {
    EXPECT_EQ(answer_line(call(tool, arguments)),
              R"({"error":{"code":-32602,"message":"Invalid arguments for tool )" + tool + ": " +
                  why + R"("},"id":1,"jsonrpc":"2.0"})")
        << arguments;
  }
  EXPECT_EQ(answer_line(call("restart_container", R"(["web"])")),
            R"({"error":{"code":-32602,"message":"Invalid arguments for tool restart_container: )"
            R"(\"arguments\" must be an object, got [\"web\"]"},"id":1,"jsonrpc":"2.0"})");
  // From 2025-11-25 on the refusal is the tool's own failure, for the model to read.
  studio::mcp::Session session;
  (void)answer_line(session,
                    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
                    R"("2025-11-25"}})");
  EXPECT_EQ(
      answer_line(session, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
                           R"("container_logs","arguments":{"id_or_name":""}}})"),
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Invalid arguments for tool )"
      R"(container_logs: \"id_or_name\" must be a non-empty string, got \"\"","type":"text"}],)"
      R"("isError":true}})");
  EXPECT_EQ(calls("docker"), std::vector<std::string>{});

  EXPECT_EQ(answer_line(call("restart_container", R"({"id_or_name":" My Web\t","x":1})")),
            text_reply("Container ' My Web\\t' restarted successfully."));
  EXPECT_EQ(calls("docker"), std::vector<std::string>{"<restart><-->< My Web\t>"});
}

// A container the engine does not know (the client fails and prints no
// log): a failure, not a log holding the client's complaint.
TEST_F(ContainerTools, LogsOfAnUnknownContainerAreAFailure) {
  install("docker", "", "Error: no container with name or ID \"nosuch\" found\n", 125);
  const std::string logs = call("container_logs", R"({"id_or_name":"nosuch"})");
  EXPECT_EQ(answer_line(logs),
            R"({"error":{"code":-32603,"message":"Container logs error: Failed to read )"
            R"(container logs: Error: no container with name or ID \"nosuch\" found"},"id":1,)"
            R"("jsonrpc":"2.0"})");
  studio::mcp::Session session;
  (void)answer_line(session,
                    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
                    R"("2025-06-18"}})");
  EXPECT_EQ(answer_line(session, logs),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Container logs error: )"
            R"(Failed to read container logs: Error: no container with name or ID \"nosuch\" )"
            R"(found","type":"text"}],"isError":true}})");
}

// A log longer than the cap keeps its end, from the first whole line, after
// a line that says how much was cut.
TEST_F(ContainerTools, LongLogsKeepTheirEndUnderTheCap) {
  std::string log;
  for (int i = 0; log.size() < studio::mcp::k_max_log_bytes + 100'000; ++i) {
    log += "line " + std::to_string(i) + "\n";
  }
  install("docker", log);
  const auto reply = host_inspect::parse_json(
      answer_line(call("container_logs", R"({"id_or_name":"web"})")).value_or(""));
  ASSERT_TRUE(reply);
  const std::string text = (*reply)["result"]["content"][0]["text"].get<std::string>();
  const std::string kept = studio::mcp::cut_log(log);
  EXPECT_EQ(text, kept);
  const std::size_t header = kept.find('\n') + 1;
  EXPECT_LE(kept.size() - header, studio::mcp::k_max_log_bytes);
  EXPECT_EQ(kept.substr(0, header), "[" + std::to_string(log.size() - (kept.size() - header)) +
                                        " bytes cut from the start of the log; its last " +
                                        std::to_string(kept.size() - header) + " bytes follow]\n");
  EXPECT_TRUE(log.ends_with(kept.substr(header)));
  EXPECT_EQ(kept.substr(header, 5), "line ");
}

TEST(CutLog, KeepsTheEndFromALineOrAWholeCharacter) {
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases{
      {"short", 16, "short"},
      // A line starts near the cut: the kept part begins with it.
      {std::string(20, 'x') + "\n" + std::string(30, 'y'), 32,
       "[21 bytes cut from the start of the log; its last 30 bytes follow]\n" +
           std::string(30, 'y')},
      {std::string(20, 'x') + "\n" + std::string(30, 'y'), 40,
       "[11 bytes cut from the start of the log; its last 40 bytes follow]\n" +
           std::string(9, 'x') + "\n" + std::string(30, 'y')},
      // No line starts near the cut: it falls before a whole character.
      {"aaaaaaaaaa\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 15,
       "[12 bytes cut from the start of the log; its last 14 bytes "
       "follow]\n\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const auto& [text, limit, expected] : cases) {
    EXPECT_EQ(studio::mcp::cut_log(text, limit), expected) << text;
  }
}

TEST_F(ContainerTools, FailedRestartIsAnInternalErrorAndTheNextRequestIsAnswered) {
  install("docker", "", "Error: no container with name or ID \"nosuch\" found: no such container\n",
          125);
  const auto served = mcp_test::serve_text(call("restart_container", R"({"id_or_name":"nosuch"})") +
                                           "\n" + R"({"id":2,"method":"m"})" + "\n");
  EXPECT_EQ(served.out,
            R"({"error":{"code":-32603,"message":"Container restart error: Failed to restart )"
            R"(container: Error: no container with name or ID \"nosuch\" found: no such )"
            R"(container\n"},"id":1,"jsonrpc":"2.0"})"
            "\n" +
                mcp_test::method_not_found("2", "m") + "\n");
  EXPECT_EQ(served.err, "");
}

TEST_F(ContainerTools, ListingAndSnapshotArePrettyRecordJson) {
  install("docker",
          "c4439e2d7734\tlocalhost/vc-test:1\tweb\tUp 1 second\t0.0.0.0:18081->8080/tcp\n");
  EXPECT_EQ(answer_line(call("list_containers", "{}")),
            text_reply(R"([\n  {\n    \"id\": \"c4439e2d7734\",\n    \"image\": )"
                       R"(\"localhost/vc-test:1\",\n    \"name\": \"web\",\n    \"status\": )"
                       R"(\"Up 1 second\",\n    \"ports\": \"0.0.0.0:18081->8080/tcp\"\n  }\n])"));
  const auto snapshot = answer_line(call("system_snapshot", "{}"));
  ASSERT_TRUE(snapshot);
  EXPECT_NE(snapshot->find(R"(\n  \"containers_count\": 1,\n  \"containers\": [\n    {\n      )"
                           R"(\"id\": \"c4439e2d7734\",)"),
            std::string::npos)
      << *snapshot;
  EXPECT_NE(snapshot->find(R"(\n  \"docker_available\": true\n})"), std::string::npos) << *snapshot;
}

TEST_F(ContainerTools, ToolCallSentAsNotificationIsNotRun) {
  install("docker", "");
  for (const char* initialize :
       {"", R"({"id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"}) {
    const auto served = mcp_test::serve_text(
        std::string(initialize) + "\n" +
        R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"restart_container",)"
        R"("arguments":{"id_or_name":"web"}}})"
        "\n");
    EXPECT_EQ(served.out.find("content"), std::string::npos) << served.out;
  }
  EXPECT_EQ(calls("docker"), std::vector<std::string>{});
}

// A tool that throws becomes the tool's failure, and the server goes on.
TEST(ToolFailures, AnExceptionInAToolIsItsFailureAndTheNextRequestIsAnswered) {
  studio::mcp::ServerOptions options;
  options.run = [](const studio::mcp::ToolCall&) -> host_inspect::Result<studio::mcp::ToolOutput> {
    throw std::bad_alloc();
  };
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"container_logs",)"
      R"("arguments":{"id_or_name":"web"}}})"
      "\n";
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                           "\n";
  EXPECT_EQ(mcp_test::serve_text(call + ping, 65536, options).out,
            R"({"error":{"code":-32603,"message":"Container logs error: out of memory"},"id":1,)"
            R"("jsonrpc":"2.0"})"
            "\n"
            R"({"id":2,"jsonrpc":"2.0","result":{}})"
            "\n");
  const std::string initialize =
      R"({"id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
      "\n";
  const auto newer = mcp_test::serve_text(initialize + call + ping, 65536, options, 3);
  EXPECT_NE(newer.out.find(R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Container )"
                           R"(logs error: out of memory","type":"text"}],"isError":true}})"),
            std::string::npos)
      << newer.out;
  EXPECT_NE(newer.out.find(R"({"id":2,"jsonrpc":"2.0","result":{}})"), std::string::npos);
}

}  // namespace

namespace {

// Newer versions take a time to start from and a smaller cap; 2024-11-05's
// catalogue has neither, and its calls ignore them as any undeclared member.
TEST_F(ContainerTools, SinceAndMaxBytesAreTakenAfterTheFirstVersion) {
  install("docker", "out 1\nout 2\n", "err 1\n");
  studio::mcp::Session session;
  (void)answer_line(session,
                    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
                    R"("2025-06-18"}})");
  const auto logs = [&](std::string_view arguments) {
    return answer_line(session, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
                                R"({"name":"container_logs","arguments":)" +
                                    std::string(arguments) + "}}");
  };
  EXPECT_EQ(logs(R"({"id_or_name":"web","since":"1767225600.5"})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"out 1\nout 2\n\nerr 1\n",)"
            R"("type":"text"}]}})");
  EXPECT_EQ(logs(R"({"id_or_name":"web","max_bytes":6})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"[13 bytes cut from the )"
            R"(start of the log; its last 6 bytes follow]\nerr 1\n","type":"text"}]}})");
  for (const auto& [arguments, why] : std::vector<std::pair<std::string, std::string>>{
           {R"({"id_or_name":"web","since":"soon"})",
            "\\\"since\\\" Invalid since 'soon': give seconds since 1970, a time such as "
            "2027-01-01T10:00:00Z, or a duration such as 10m or 1h30m"},
           {R"({"id_or_name":"web","since":5})", "\\\"since\\\" must be a string, got 5"},
           {R"({"id_or_name":"web","max_bytes":0})",
            "\\\"max_bytes\\\" must be a whole number from 1 to 1048576, got 0"},
           {R"({"id_or_name":"web","max_bytes":2000000})",
            "\\\"max_bytes\\\" must be a whole number from 1 to 1048576, got 2000000"}}) {
    EXPECT_EQ(logs(arguments), R"({"error":{"code":-32602,"message":"Invalid arguments for tool )"
                               R"(container_logs: )" +
                                   why + R"("},"id":1,"jsonrpc":"2.0"})")
        << arguments;
  }
  EXPECT_EQ(answer_line(call("container_logs", R"({"id_or_name":"web","since":"soon"})")),
            text_reply(R"(out 1\nout 2\n\nerr 1\n)"));
  EXPECT_EQ(calls("docker"), (std::vector<std::string>{
                                 "<logs><--tail><50><--since><1767225600.500000000><--><web>",
                                 "<logs><--tail><50><--><web>", "<logs><--tail><50><--><web>"}));
}

}  // namespace
