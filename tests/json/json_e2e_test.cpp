// The commands' JSON forms and `wait` through the built program, against
// listeners of this test and the Web HUD's answers for the same listeners.
// The container client is missing here (PATH holds only stand-ins).
#include "files.hpp"
#include "host_inspect/json.hpp"
#include "hud_process.hpp"
#include "listener.hpp"
#include "run_program.hpp"
#include "stand_in_tools.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <pwd.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using host_inspect::RecordJson;
using test_support::ProgramRun;
using namespace std::chrono_literals;

// The one JSON document a run printed: a single line, no colour.
RecordJson document_of(const ProgramRun& run) {
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out.ends_with("\n")) << run.out;
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "more than one line: " << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "colour under --json: " << run.out;
  try {
    return RecordJson::parse(run.out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << ": " << run.out;
    return RecordJson();
  }
}

// The element of `ports` (an array of ListeningPort objects) for `port`.
RecordJson record_for(const RecordJson& ports, std::uint16_t port) {
  EXPECT_TRUE(ports.is_array()) << ports.dump();
  for (const auto& record : ports) {
    if (record.value("port", -1) == port) {
      return record;
    }
  }
  ADD_FAILURE() << "no record for port " << port << " in " << ports.dump();
  return RecordJson();
}

std::vector<std::string> keys_of(const RecordJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port() { return test_support::listen_on({}).port; }

class ScriptsJson : public test_support::StandInTools {
 protected:
  void SetUp() override {
    StandInTools::SetUp();
    install("xdg-open", "");
  }
  // Runs the program with colour forced on: --json must still print none.
  ProgramRun studio(const std::vector<std::string>& args) const {
    return test_support::run_studio(args, options(true));
  }
  std::unique_ptr<hud_test::HudProcess> hud() const {
    auto server = hud_test::start_hud({"ui", "-p", "0"}, options().env);
    EXPECT_NE(server->port, 0) << server->err();
    return server;
  }
};

TEST_F(ScriptsJson, PortsAndFindGiveWhatTheHudAnswers) {
  const test_support::ScopedListener listener(test_support::start_listener("127.0.0.1"));
  const auto server = hud();
  const RecordJson from_hud =
      record_for(RecordJson::parse(hud_test::get(server->port, "/api/ports").body), listener.port);
  const RecordJson ours = record_for(document_of(studio({"ports", "--json"})), listener.port);
  EXPECT_EQ(ours, from_hud);
  EXPECT_EQ(keys_of(ours), (std::vector<std::string>{"protocol", "local_addr", "port", "state",
                                                     "pid", "process_name"}));
  EXPECT_EQ(ours["pid"], listener.pid);
  EXPECT_EQ(ours["process_name"], test_support::own_image_name());

  // find gives the port's whole report, as /api/port/PORT does.
  const RecordJson report = document_of(studio({"find", "--json", std::to_string(listener.port)}));
  EXPECT_EQ(report,
            RecordJson::parse(
                hud_test::get(server->port, "/api/port/" + std::to_string(listener.port)).body));
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"port", "records", "holders", "container",
                                                       "lingering", "diagnosis"}));
  EXPECT_EQ(report["records"], RecordJson::array({ours}));
  ASSERT_EQ(report["holders"].size(), 1u) << report.dump();
  const RecordJson& holder = report["holders"][0];
  EXPECT_EQ(holder["pid"], listener.pid);
  EXPECT_EQ(holder["uid"], ::getuid());
  EXPECT_EQ(holder["user"], ::getpwuid(::getuid())->pw_name);
  // The listener is a fork of this test: its command line is this process's.
  std::string own_command_line = test_support::read_file("/proc/self/cmdline");
  std::replace(own_command_line.begin(), own_command_line.end(), '\0', ' ');
  EXPECT_EQ(holder["command_line"], own_command_line.substr(0, own_command_line.size() - 1));
  EXPECT_TRUE(report["container"].is_null());
  const hud_test::HttpReply not_a_port = hud_test::get(server->port, "/api/port/80x");
  EXPECT_EQ(not_a_port.status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(not_a_port.body, "{\"error\":\"Not a port number (0 to 65535): 80x\"}");

  // ports -w adds the same user and command line to the record, and prints
  // the command line whole when standard output is no terminal.
  RecordJson wide = record_for(document_of(studio({"ports", "-w", "--json"})), listener.port);
  EXPECT_EQ(wide["user"], holder["user"]);
  EXPECT_EQ(wide["command_line"], holder["command_line"]);
  wide.erase("user");
  wide.erase("command_line");
  EXPECT_EQ(wide, ours);
  const std::string table = test_support::run_studio({"ports", "--wide"}, options()).out;
  std::string row;
  for (const auto& line : test_support::lines_of(table)) {
    if (line.starts_with("TCP      :" + std::to_string(listener.port) + " ")) {
      row = line;
    }
  }
  EXPECT_TRUE(row.ends_with(" " + holder["command_line"].get<std::string>())) << table;
  EXPECT_NE(row.find(" " + holder["user"].get<std::string>() + " "), std::string::npos) << table;

  // wait finds the same record, as /api/find/PORT gives it.
  const std::string port = std::to_string(listener.port);
  EXPECT_EQ(document_of(studio({"wait", port, "--json"})),
            RecordJson::parse(hud_test::get(server->port, "/api/find/" + port).body));
}

TEST_F(ScriptsJson, KillGivesTheKillResultInRecordOrder) {
  test_support::ScopedListener by_us(test_support::start_listener("127.0.0.1"));
  test_support::ScopedListener by_hud(test_support::start_listener("127.0.0.1"));
  const auto server = hud();
  const RecordJson from_hud = RecordJson::parse(
      hud_test::post(server->port, "/api/kill", "{\"port\":" + std::to_string(by_hud.port) + "}")
          .body);
  const RecordJson ours = document_of(studio({"kill", "--json", std::to_string(by_us.port)}));
  // The HUD's fields, then every process the kill ended.
  EXPECT_EQ(keys_of(from_hud),
            (std::vector<std::string>{"port", "pid", "process_name", "success", "message"}));
  EXPECT_EQ(keys_of(ours), (std::vector<std::string>{"port", "pid", "process_name", "success",
                                                     "message", "ended"}));
  EXPECT_EQ(ours["ended"].dump(),
            RecordJson::array(
                {RecordJson{
                    {"pid", by_us.pid}, {"process_name", ours["process_name"]}, {"how", "killed"}}})
                .dump());
  EXPECT_EQ(ours["port"], by_us.port);
  EXPECT_EQ(ours["pid"], by_us.pid);
  EXPECT_EQ(ours["success"], true);
  EXPECT_EQ(from_hud["success"], true);
  EXPECT_EQ(ours["process_name"], from_hud["process_name"]);
  // Both ended; reaped here, so that no later signal can reach a new process of their PIDs.
  for (test_support::ScopedListener* ended : {&by_us, &by_hud}) {
    int status = 0;
    EXPECT_TRUE(test_support::wait_for_exit(ended->pid, 5000, &status));
    ended->pid = -1;
  }

  // A free port is a result, not a failure: status 0, success false.
  const RecordJson free = document_of(studio({"kill", std::to_string(by_us.port), "--json"}));
  EXPECT_EQ(free["pid"], 0);
  EXPECT_EQ(free["success"], false);
}

TEST_F(ScriptsJson, FailuresStayOnStandardErrorWithStatus1) {
  // No container client on PATH: logs and restart fail as without --json.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"logs", "--json", "web"}, {"restart", "web", "--json"}}) {
    const ProgramRun plain = studio({args[0], "web"});
    const ProgramRun json = studio(args);
    EXPECT_EQ(json.status, 1) << args[0];
    EXPECT_EQ(json.out, "") << args[0];
    EXPECT_TRUE(json.err.starts_with("Error: ")) << json.err;
    EXPECT_EQ(json.err, plain.err) << args[0];
  }
  // containers fails too: a client that cannot run is no empty machine.
  const ProgramRun containers = studio({"containers", "--json"});
  EXPECT_EQ(containers.status, 1);
  EXPECT_EQ(containers.out, "");
  EXPECT_TRUE(containers.err.starts_with("Error: Docker listing failed: ")) << containers.err;
}

TEST_F(ScriptsJson, WaitEndsWhenTheListenerComesAndWhenItGoes) {
  // The listeners are started and ended on this thread (a listener ends with
  // the thread that started it) while the program waits on another.
  const std::uint16_t port = free_port();
  ProgramRun came;
  std::thread waiting_to_listen([&] {
    came = studio({"wait", std::to_string(port), "--timeout", "20", "--json"});
  });
  std::this_thread::sleep_for(400ms);
  test_support::ScopedListener listener(test_support::start_listener("127.0.0.1", port));
  waiting_to_listen.join();
  const RecordJson holder = document_of(came);
  EXPECT_EQ(holder["port"], port);
  EXPECT_EQ(holder["pid"], listener.pid);

  ProgramRun went;
  std::thread waiting_to_be_free([&] {
    went = studio({"wait", std::to_string(port), "--free", "-t", "20"});
  });
  std::this_thread::sleep_for(400ms);
  test_support::stop_listener(listener);
  listener.pid = -1;
  waiting_to_be_free.join();
  EXPECT_EQ(went.status, 0) << went.err;
  EXPECT_EQ(went.out, "\x1b[32mPort " + std::to_string(port) + " is free\x1b[0m\n");
  EXPECT_EQ(went.err, "");
  // An object, so that `jq -e` passes.
  EXPECT_EQ(document_of(studio({"wait", std::to_string(port), "--free", "--json"})).dump(),
            "{\"port\":" + std::to_string(port) + ",\"free\":true}");
}

// A server whose socket listens before it serves (the connections wait in
// the backlog) and that answers 503 twice: `wait --http` ends at its first
// answer below 500, naming it.
TEST_F(ScriptsJson, WaitHttpEndsAtTheFirstAnswerBelow500) {
  test_support::Listener listener = test_support::listen_on({});
  const std::uint16_t port = listener.port;
  std::vector<std::string> requests;
  std::thread server([&] {
    std::this_thread::sleep_for(500ms);  // listening, not yet serving
    for (const char* status :
         {"503 Service Unavailable", "503 Service Unavailable", "204 No Content"}) {
      const host_inspect::UniqueFd client(::accept(listener.fd.get(), nullptr, nullptr));
      ASSERT_TRUE(client);
      std::string request(4096, '\0');
      const ssize_t got = ::read(client.get(), request.data(), request.size());
      request.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      requests.push_back(request.substr(0, request.find("\r\nUser-Agent")));
      const std::string reply = std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\n\r\n";
      ASSERT_EQ(::write(client.get(), reply.data(), reply.size()),
                static_cast<ssize_t>(reply.size()));
    }
  });
  const ProgramRun run =
      studio({"wait", std::to_string(port), "--http", "/health?x=1", "-t", "20"});
  server.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.ends_with("; GET /health?x=1 answered 204\x1b[0m\n")) << run.out;
  EXPECT_EQ(requests, std::vector<std::string>(3, "GET /health?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                      std::to_string(port)));

  // A listener that never answers below 500 is named with its last answer.
  test_support::Listener failing = test_support::listen_on({});
  std::thread failing_server([&] {
    for (int i = 0; i < 100; ++i) {
      const host_inspect::UniqueFd client(::accept(failing.fd.get(), nullptr, nullptr));
      if (!client) {
        return;
      }
      std::string request(4096, '\0');
      (void)::read(client.get(), request.data(), request.size());
      const std::string reply = "HTTP/1.0 502 Bad Gateway\r\n\r\n";
      (void)::write(client.get(), reply.data(), reply.size());
    }
  });
  const ProgramRun ran_out =
      studio({"wait", std::to_string(failing.port), "--http", "/", "-t", "1"});
  EXPECT_EQ(ran_out.status, 1);
  EXPECT_TRUE(ran_out.err.starts_with("Error: Port " + std::to_string(failing.port) +
                                      " is not ready after 1 second: "))
      << ran_out.err;
  EXPECT_TRUE(ran_out.err.ends_with(" listens, but GET / answered 502\n")) << ran_out.err;
  ::shutdown(failing.fd.get(), SHUT_RDWR);  // ends the server's accept
  failing_server.join();
}

// Several ports: the wait ends when the last one listens, with one line (or
// one JSON object) per port in the order given.
TEST_F(ScriptsJson, WaitForSeveralPortsEndsWithTheLast) {
  const test_support::ScopedListener first(test_support::start_listener("127.0.0.1"));
  const std::uint16_t second_port = free_port();
  ProgramRun run;
  std::thread waiting([&] {
    run = studio(
        {"wait", std::to_string(second_port), std::to_string(first.port), "--json", "-t", "20"});
  });
  std::this_thread::sleep_for(400ms);
  const test_support::ScopedListener second(test_support::start_listener("127.0.0.1", second_port));
  waiting.join();
  const RecordJson both = document_of(run);
  ASSERT_TRUE(both.is_array()) << both.dump();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["port"], second_port);
  EXPECT_EQ(both[0]["pid"], second.pid);
  EXPECT_EQ(both[1]["port"], first.port);
  EXPECT_EQ(both[1]["pid"], first.pid);
}

TEST_F(ScriptsJson, WaitThatRunsOutOfTimeFailsWithAMessage) {
  const test_support::ScopedListener held(test_support::start_listener("127.0.0.1"));
  const std::string free = std::to_string(free_port());
  const std::string busy = std::to_string(held.port);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"wait", free, "-t", "1"}, "Port " + free + " has no listener after 1 second"},
      {{"wait", free, "-t", "0", "--json"}, "Port " + free + " has no listener after 0 seconds"},
      {{"wait", busy, "--free", "-t", "2"},
       "Port " + busy + " still has a listener after 2 seconds"},
      {{"wait", busy, free, "-t", "0"}, "Port " + free + " has no listener after 0 seconds"},
      {{"wait", free, busy, free, "--free", "-t", "0"},
       "Port " + busy + " still has a listener after 0 seconds"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = studio(c.args);
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_EQ(run.err, "Error: " + c.message + "\n");
  }
}

}  // namespace
