// The Windows program as an MCP server under Wine: requests ending in CR LF
// or LF, replies ending in a bare line feed whether standard output is a pipe
// or a file, and list_ports and find_port through stand-ins for tasklist and
// netstat that print a developer machine's output; the newer protocol
// versions, a session at the newest handshake version and at the
// per-request one, and read-only mode.
#include "files.hpp"
#include "run_program.hpp"
#include "stand_in_tools.hpp"

#include <gtest/gtest.h>

namespace {

using test_support::read_fixture;

class WindowsMcp : public test_support::StandInTools {};

TEST_F(WindowsMcp, AnswersInBareLineFeedsThroughAPipeAndIntoAFile) {
  install("tasklist", read_fixture("windows/tasklist-dev.csv"));
  install("netstat", read_fixture("windows/netstat-dev.txt"));
  const std::string expected = read_fixture("mcp/windows.out");
  auto through_pipe = options();
  through_pipe.stdin_text = read_fixture("mcp/windows.in");
  auto into_file = through_pipe;
  into_file.stdout_file = m_dir / "replies.txt";

  for (const auto& run_options : {through_pipe, into_file}) {
    SCOPED_TRACE(run_options.stdout_file.empty() ? "pipe" : "file");
    const auto run = test_support::run_studio({"mcp"}, run_options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.find('\r'), std::string::npos);
    EXPECT_EQ(run.out, expected);
  }
}

// Under the newer versions tool calls run on threads of their own; the
// client holds its end of input open until its replies have come.
TEST_F(WindowsMcp, NewerVersionsAndReadOnlyMode) {
  install("tasklist", read_fixture("windows/tasklist-dev.csv"));
  install("netstat", read_fixture("windows/netstat-dev.txt"));
  const auto initialize = [](std::string_view version) {
    return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
           std::string(version) + "\"}}\r\n";
  };
  const std::string find_5173 =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"find_port",)"
      R"("arguments":{"port":5173}}})"
      "\n";
  // The captured table's PIDs name no process under Wine. From 2025-06-18 on
  // the text is the structured content, the record under "owner".
  const std::string found = R"(\"pid\": 29320,\n  \"process_name\": \"Unknown\"\n}")";
  const std::string found_owner = R"(\"pid\": 29320,\n    \"process_name\": \"Unknown\"\n  }\n}")";

  auto read_only = options();
  read_only.stdin_text = initialize("2025-06-18") +
                         R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                         "\n" +
                         find_5173 +
                         R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":)"
                         R"("kill_port","arguments":{"port":5173}}})"
                         "\n";
  read_only.stdin_open_until_lines = 4;
  const auto run = test_support::run_studio({"mcp", "--read-only"}, read_only);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find(R"("protocolVersion":"2025-06-18")"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"("name":"find_port","outputSchema")"), std::string::npos);
  EXPECT_EQ(run.out.find(R"("name":"kill_port")"), std::string::npos);
  EXPECT_NE(
      run.out.find(found_owner + R"(,"type":"text"}],"structuredContent":{"owner":{"protocol":)"),
      std::string::npos);
  EXPECT_NE(run.out.find(R"({"error":{"code":-32602,"message":"Tool not available: kill_port)"),
            std::string::npos);

  auto batch = options();
  batch.stdin_text = initialize("2025-03-26") + "[" + find_5173.substr(0, find_5173.size() - 1) +
                     R"(,{"jsonrpc":"2.0","id":4,"method":"ping"}])"
                     "\n";
  batch.stdin_open_until_lines = 2;
  const auto batched = test_support::run_studio({"mcp"}, batch);
  EXPECT_EQ(batched.status, 0);
  EXPECT_NE(batched.out.find(R"("protocolVersion":"2025-03-26")"), std::string::npos);
  EXPECT_NE(
      batched.out.find("\n[{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":"),
      std::string::npos)
      << batched.out;
  EXPECT_NE(batched.out.find(found + R"(,"type":"text"}]}},{"id":4,"jsonrpc":"2.0","result":{}}])"),
            std::string::npos);
}

// A client proposing a version the server does not know gets 2025-11-25:
// structured results written out as their text, an invalid argument as the
// tool's failure, a bad byte as one bad line; beside it, requests that name
// 2026-07-28 themselves.
TEST_F(WindowsMcp, NewestVersions) {
  install("tasklist", read_fixture("windows/tasklist-dev.csv"));
  install("netstat", read_fixture("windows/netstat-dev.txt"));
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                           R"("io.modelcontextprotocol/clientCapabilities":{}})";
  auto session = options();
  session.stdin_text =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})"
      "\r\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"find_port",)"
      R"("arguments":{"port":5173}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"find_port",)"
      R"("arguments":{"port":"5173"}}})"
      "\n\xff\r\n"
      R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
      "\n"
      R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{)" +
      meta + "}}\n";
  session.stdin_open_until_lines = 6;
  const auto run = test_support::run_studio({"mcp"}, session);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
  EXPECT_NE(run.out.find(R"("protocolVersion":"2025-11-25","serverInfo":{"description":)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(R"({"text":"{\n  \"owner\": {\n    \"protocol\": \"TCP\",)"),
            std::string::npos);
  EXPECT_NE(run.out.find(R"("pid":29320,"process_name":"Unknown"}}}})"), std::string::npos);
  EXPECT_NE(run.out.find(R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"Invalid )"
                         R"(arguments for tool find_port: \"port\" must be a whole number from )"
                         R"(0 to 65535, got \"5173\"","type":"text"}],"isError":true}})"),
            std::string::npos);
  EXPECT_NE(run.out.find(R"({"error":{"code":-32700,"message":"Parse error: the line is not )"
                         R"(valid UTF-8"},"jsonrpc":"2.0"})"),
            std::string::npos);
  EXPECT_NE(run.out.find(R"({"id":4,"jsonrpc":"2.0","result":{}})"), std::string::npos);
  EXPECT_NE(run.out.find(R"({"id":5,"jsonrpc":"2.0","result":{"_meta":{)"), std::string::npos);
  EXPECT_NE(run.out.find(R"("resultType":"complete","tools":[)"), std::string::npos);
}

}  // namespace
