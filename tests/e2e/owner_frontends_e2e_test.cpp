// The Web HUD's kill route (raw HTTP) and the MCP server's kill_port tool
// (JSON-RPC over its standard streams) on real servers with several holders:
// both free the port as `kill` does, act only on what the user saw, and
// never end themselves or what started them.
#include "host_inspect/json.hpp"
#include "hud_process.hpp"
#include "listener.hpp"
#include "owner_scenes.hpp"
#include "run_program.hpp"
#include "stand_in_tools.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

using namespace owner_scenes;

class HudKill : public test_support::StandInTools {
 protected:
  void SetUp() override {
    StandInTools::SetUp();
    install("xdg-open", "");
    m_hud = hud_test::start_hud({"ui", "-p", "0"}, options().env);
    ASSERT_NE(m_hud->port, 0) << m_hud->err();
  }
  hud_test::HttpReply kill(const std::string& body) {
    return hud_test::post(m_hud->port, "/api/kill", body);
  }
  std::unique_ptr<hud_test::HudProcess> m_hud;
};

TEST_F(HudKill, EndsEveryHolderOfThePidThePageShowed) {
  Scene scene = start_python({"prefork", "4"});
  ASSERT_NE(scene.port, 0);
  const std::string port = std::to_string(scene.port);

  // A PID that no longer holds the port (the page was stale): nothing is ended.
  const auto stale = kill(R"({"port":)" + port + R"(,"pid":)" + std::to_string(::getpid()) +
                          R"(,"process_name":"python3"})");
  EXPECT_EQ(stale.status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(stale.body, R"({"error":"Port )" + port + " is no longer held by PID " +
                            std::to_string(::getpid()) + "; it is held by PID " +
                            std::to_string(scene.pids.front()) + " (" +
                            stale.body.substr(stale.body.find(" (") + 2));
  EXPECT_TRUE(ss_lists_listener(scene.port));

  const auto killed = kill(R"({"port":)" + port + R"(,"pid":)" + std::to_string(scene.pids[2]) +
                           R"(,"process_name":"python3"})");
  EXPECT_EQ(killed.status_line, "HTTP/1.1 200 OK") << killed.body;
  const auto result = host_inspect::parse_json(killed.body);
  ASSERT_TRUE(result) << killed.body;
  EXPECT_EQ((*result)["success"], true);
  EXPECT_EQ((*result)["pid"], scene.pids.front());
  EXPECT_EQ((*result)["message"].get<std::string>().rfind(
                "Successfully killed 5 processes locking port " + port + ": ", 0),
            0U)
      << killed.body;
  EXPECT_FALSE(ss_lists_listener(scene.port));
  EXPECT_TRUE(all_ended(scene.pids));
}

TEST_F(HudKill, RefusesItsOwnPort) {
  const auto refused = kill(R"({"port":)" + std::to_string(m_hud->port) + "}");
  EXPECT_EQ(refused.status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(refused.body, R"({"error":"Refusing to free port )" + std::to_string(m_hud->port) +
                              R"(: it is this Web HUD's own port"})");
  EXPECT_TRUE(m_hud->running());
  EXPECT_EQ(hud_test::get(m_hud->port, "/api/ports").status_line, "HTTP/1.1 200 OK");
}

// One tools/call of kill_port after the handshake; its reply line.
std::string mcp_kill_port(std::uint16_t port) {
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
      R"("capabilities":{},"clientInfo":{"name":"owner-test","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"kill_port",)"
      R"("arguments":{"port":)" +
      std::to_string(port) + "}}}\n";
  test_support::RunOptions options;
  options.stdin_text = input;
  const auto run = test_support::run_studio({"mcp"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1);
}

TEST(McpKillPort, EndsEveryHolder) {
  Scene scene = start_python({"dual"});
  ASSERT_NE(scene.port, 0);
  const auto reply = host_inspect::parse_json(mcp_kill_port(scene.port));
  ASSERT_TRUE(reply);
  const auto* content = host_inspect::find_member((*reply)["result"], "content");
  ASSERT_NE(content, nullptr) << reply->dump();
  const std::string text = (*content)[0]["text"].get<std::string>();
  const auto result = host_inspect::parse_json(text);
  ASSERT_TRUE(result) << text;
  EXPECT_EQ((*result)["success"], true);
  EXPECT_EQ((*result)["message"].get<std::string>().rfind(
                "Successfully killed 2 processes locking port " + std::to_string(scene.port), 0),
            0U)
      << text;
  EXPECT_FALSE(ss_lists_listener(scene.port));
  EXPECT_TRUE(all_ended(scene.pids));
}

TEST(McpKillPort, NeverEndsTheProgramThatStartedTheServer) {
  // This test process listens and starts the server: it is the assistant.
  test_support::Listener own = test_support::listen_on({});
  const std::string text = mcp_kill_port(own.port);
  EXPECT_NE(text.find("Refusing to end PID " + std::to_string(::getpid()) + " (" +
                      test_support::own_image_name() +
                      "): it is this MCP server or a program that started it"),
            std::string::npos)
      << text;
  EXPECT_TRUE(ss_lists_listener(own.port));
}

}  // namespace
