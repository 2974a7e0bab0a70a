// The container tools' arguments and results against a stand-in `docker`
// that records its command lines, through the server's own line handling.
#include "mcp/session.hpp"
#include "serve_text.hpp"
#include "stand_in_tools.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string>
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
      {R"({"id_or_name":"web","tail":0})", "0"},
      {R"({"id_or_name":"web","tail":7})", "7"},
      {R"({"id_or_name":"web","tail":70000})", "70000"},
      {R"({"id_or_name":"web","tail":18446744073709551615})", "18446744073709551615"},
      {R"({"id_or_name":"web","tail":18446744073709551616})", "50"},
      {R"({"id_or_name":"web","tail":-1})", "50"},
      {R"({"id_or_name":"web","tail":2.5})", "50"},
      {R"({"id_or_name":"web","tail":1e1})", "50"},
      {R"({"id_or_name":"web","tail":"7"})", "50"},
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

TEST_F(ContainerTools, ReferenceIsTakenUnchangedOrEmpty) {
  install("docker", "");
  for (const std::string arguments :
       {R"({"id_or_name":" My Web\t"})", R"({"id_or_name":5})", "{}", "null", R"(["web"])"}) {
    EXPECT_EQ(answer_line(call("restart_container", arguments)).value_or("").find("\"error\""),
              std::string::npos)
        << arguments;
  }
  EXPECT_EQ(calls("docker"),
            (std::vector<std::string>{"<restart><-->< My Web\t>", "<restart><--><>",
                                      "<restart><--><>", "<restart><--><>", "<restart><--><>"}));
  EXPECT_EQ(answer_line(call("restart_container", R"({"id_or_name":"web"})")),
            text_reply("Container 'web' restarted successfully."));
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
      R"({"id":1,"method":"tools/call","params":{"name":"container_logs","arguments":)"
      R"({"id_or_name":"web"}}})"
      "\n";
  const std::string ping = R"({"id":2,"method":"ping"})"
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
