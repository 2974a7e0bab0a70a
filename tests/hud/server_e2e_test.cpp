// The Web HUD through the built program: raw TCP requests against a running
// server, its start-up lines, the bind failure and the browser launch. The
// server runs with only a stand-in directory on PATH, so the container client
// is missing and `xdg-open` is a stand-in that records its arguments.
#include "files.hpp"
#include "host_inspect/json.hpp"
#include "host_inspect/unique_fd.hpp"
#include "host_inspect/work_pool.hpp"
#include "hud_process.hpp"
#include "listener.hpp"
#include "run_program.hpp"
#include "stand_in_tools.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <thread>

namespace {

using hud_test::fixed_headers;
using hud_test::HttpReply;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string k_page = test_support::read_file(VC_HUD_PAGE);

host_inspect::JsonObject json_of(const std::string& text) {
  auto parsed = host_inspect::parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : host_inspect::JsonObject();
}

// The banner of a HUD whose snapshot found no container client, then its announcement.
std::regex start_up_pattern(const std::string& port_text) {
  const std::string rule(57, '=');
  return std::regex(
      "\n" + rule + "\n  KESTROVA VELARION CONTAINER & PROCESS STUDIO\n" +
      "  Docker Desktop Killer \\| Port Sentinel & Zombie Killer\n" + rule + "\n\n" +
      "\\[\\*\\] Port Sentinel Active: [0-9]+ listening ports detected\n" +
      "\\[\\*\\] Container Daemon: OFFLINE / LOCAL ONLY \\(0 active containers\\)\n\n" + port_text);
}

std::string announcement(std::uint16_t port) {
  return "\x1b[1;32m[VELARION CONTAINER STUDIO]\x1b[0m Web HUD Live: \x1b[1;36mhttp://127.0.0.1:" +
         std::to_string(port) + "\x1b[0m\n";
}

class HudServer : public test_support::StandInTools {
 protected:
  void SetUp() override {
    StandInTools::SetUp();
    install("xdg-open", "");
    m_hud = hud_test::start_hud({"ui", "-p", "0"}, options().env);
    ASSERT_NE(m_hud->port, 0) << m_hud->out() << m_hud->err();
    m_port = m_hud->port;
  }

  // The server must have lived through the test without a word on standard
  // error (a sanitizer's report would end it, or be written there).
  void TearDown() override {
    if (m_hud && m_hud->pid > 0) {
      EXPECT_TRUE(m_hud->running()) << m_hud->err();
      EXPECT_EQ(m_hud->err(), "");
    }
    m_hud.reset();
    StandInTools::TearDown();
  }

  void expect_reply(const HttpReply& reply, const std::string& status,
                    const std::string& content_type, const std::string& body) const {
    EXPECT_EQ(reply.status_line, "HTTP/1.1 " + status);
    EXPECT_EQ(reply.headers, fixed_headers(content_type, body.size(), m_port));
    EXPECT_EQ(reply.body, body);
    EXPECT_TRUE(reply.complete);
  }

  std::string port_text() const { return std::to_string(m_port); }

  // The browser launches recorded once `count` have come (or after 20 s).
  std::vector<std::string> wait_for_launches(std::size_t count) const {
    const auto deadline = Clock::now() + 20s;
    while (calls("xdg-open").size() < count && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    return calls("xdg-open");
  }

  std::unique_ptr<hud_test::HudProcess> m_hud;
  std::uint16_t m_port = 0;
};

TEST_F(HudServer, StartUpLinesThenTheAnnouncement) {
  EXPECT_TRUE(std::regex_match(
      m_hud->out(),
      start_up_pattern(std::regex_replace(announcement(m_port), std::regex("[\\[\\]]"), "\\$&"))))
      << m_hud->out();
}

TEST_F(HudServer, ThePageAndEachRouteWithItsStatusLineAndTheSixHeaders) {
  expect_reply(hud_test::get(m_port, "/"), "200 OK", "text/html; charset=utf-8", k_page);
  expect_reply(hud_test::get(m_port, "/index.html"), "200 OK", "text/html; charset=utf-8", k_page);
  expect_reply(hud_test::get(m_port, "/api/containers"), "200 OK", "application/json", "[]");
  expect_reply(hud_test::get(m_port, "/api/find/abc"), "404 Not Found", "application/json",
               R"({"error":"Port 0 is not bound"})");
  expect_reply(hud_test::get(m_port, "/api/snapshot?t=1"), "404 Not Found", "text/plain",
               "Not Found");
  expect_reply(hud_test::get(m_port, "/API/PORTS"), "404 Not Found", "text/plain", "Not Found");
  expect_reply(hud_test::parse_reply(hud_test::exchange(
                   m_port, {"OPTIONS /api/kill HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n"})),
               "200 OK", "text/plain", "");
  expect_reply(
      hud_test::post(m_port, "/api/restart", R"({"id_or_name":"vc-none"})"),
      "500 Internal Server Error", "application/json",
      R"({"error":"Docker restart failed: Cannot run docker: No such file or directory"})");
  expect_reply(hud_test::post(m_port, "/api/webhook/alert", R"({"event":"deploy","port":70000})"),
               "200 OK", "application/json",
               R"({"payload":{"action":"received","event":"deploy","port":0},)"
               R"("webhook_status":"processed"})");

  const auto snapshot = hud_test::get(m_port, "/api/snapshot");
  EXPECT_EQ(snapshot.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(snapshot.headers, fixed_headers("application/json", snapshot.body.size(), m_port));
  EXPECT_TRUE(snapshot.complete);
  EXPECT_TRUE(std::regex_match(
      snapshot.body,
      std::regex(R"(\{"active_ports_count":[0-9]+,"listening_ports":\[.*\],)"
                 R"("containers_count":0,"containers":\[\],"docker_available":false\})")))
      << snapshot.body;
}

TEST_F(HudServer, ItsOwnListenerIsListedWithItsPidAndImageName) {
  const std::string own = R"({"protocol":"TCP","local_addr":"127.0.0.1:)" + port_text() +
                          R"(","port":)" + port_text() + R"(,"state":"LISTENING","pid":)" +
                          std::to_string(m_hud->pid) + R"(,"process_name":"velarion-container"})";
  const auto ports = hud_test::get(m_port, "/api/ports");
  EXPECT_EQ(ports.status_line, "HTTP/1.1 200 OK");
  EXPECT_NE(ports.body.find(own), std::string::npos) << ports.body;
  expect_reply(hud_test::get(m_port, "/api/find/" + port_text()), "200 OK", "application/json",
               own);
}

TEST_F(HudServer, AKillWhoseBodyArrivesInASecondPacketIsActedOn) {
  test_support::ScopedListener victim(test_support::start_listener("127.0.0.1"));
  const std::string body = R"({"port":)" + std::to_string(victim.port) + "}";
  const auto reply = hud_test::parse_reply(hud_test::exchange(
      m_port,
      {"POST /api/kill HTTP/1.1\r\nHost: localhost:" + port_text() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n",
       body},
      300ms));
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  const auto result = json_of(reply.body);
  EXPECT_EQ(reply.body.find(R"({"port":)"), 0U) << "record order: " << reply.body;
  EXPECT_EQ(result["port"], victim.port);
  EXPECT_EQ(result["pid"], victim.pid);
  EXPECT_EQ(result["success"], true);
  int status = 0;
  EXPECT_TRUE(test_support::wait_for_exit(victim.pid, 5000, &status));
}

TEST_F(HudServer, AJsonPortAbove65535KillsNothing) {
  test_support::ScopedListener victim(test_support::start_listener("127.0.0.1"));
  // 65536 more than the victim's port: reduced modulo 65536 it would be the victim's.
  const std::string wrapped = std::to_string(victim.port + 65536);
  const auto kill = hud_test::post(m_port, "/api/kill", R"({"port":)" + wrapped + "}");
  expect_reply(kill, "200 OK", "application/json",
               R"({"port":0,"pid":0,"process_name":"","success":false,)"
               R"("message":"Port 0 is not in use by any listening process."})");
  const auto webhook = hud_test::post(m_port, "/api/webhook/alert",
                                      R"({"event":"kill_conflict","port":)" + wrapped + "}");
  EXPECT_EQ(json_of(webhook.body)["payload"]["result"]["port"], 0) << webhook.body;
  int status = 0;
  EXPECT_FALSE(test_support::wait_for_exit(victim.pid, 200, &status));
}

TEST_F(HudServer, TheWebhookKillsOnAKillConflict) {
  test_support::ScopedListener victim(test_support::start_listener("127.0.0.1"));
  const auto reply =
      hud_test::post(m_port, "/api/webhook/alert",
                     R"({"port":)" + std::to_string(victim.port) + R"(,"event":"kill_conflict"})");
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(std::regex_match(
      reply.body,
      std::regex(R"(\{"payload":\{"action":"killed","result":\{"message":"[^"]+",)"
                 R"("pid":)" +
                 std::to_string(victim.pid) + R"(,"port":)" + std::to_string(victim.port) +
                 R"(,"process_name":"[^"]+","success":true\}\},)"
                 R"("webhook_status":"processed"\})")))
      << reply.body;
  int status = 0;
  EXPECT_TRUE(test_support::wait_for_exit(victim.pid, 5000, &status));
}

TEST_F(HudServer, OtherSitesAreRefusedWith403) {
  test_support::ScopedListener victim(test_support::start_listener("127.0.0.1"));
  const std::string kill = R"({"port":)" + std::to_string(victim.port) + "}";
  expect_reply(hud_test::parse_reply(hud_test::exchange(
                   m_port, {"GET /api/ports HTTP/1.1\r\nHost: rebound.example:" + port_text() +
                            "\r\n\r\n"})),
               "403 Forbidden", "application/json",
               R"({"error":"Forbidden: the Host header does not name this Web HUD"})");
  expect_reply(hud_test::post(m_port, "/api/kill", kill, "Origin: http://evil.example\r\n"),
               "403 Forbidden", "application/json",
               R"({"error":"Forbidden: the Origin header does not name this Web HUD"})");
  int status = 0;
  EXPECT_FALSE(test_support::wait_for_exit(victim.pid, 200, &status));
  // The page's own origin is served.
  const auto own = hud_test::post(
      m_port, "/api/kill", kill,
      "Host: 127.0.0.1:" + port_text() + "\r\nOrigin: http://127.0.0.1:" + port_text() + "\r\n");
  EXPECT_EQ(json_of(own.body)["success"], true) << own.body;
  EXPECT_TRUE(test_support::wait_for_exit(victim.pid, 5000, &status));
}

// A `docker` of the test's own, a shell script: `logs --tail 0` (the check
// that the container is known) does what `check` says; `logs -f` writes its
// PID to `follower.pid`, then does what `follow` says.
void install_docker_script(const std::filesystem::path& dir, const std::string& check,
                           const std::string& follow) {
  const auto script = dir / "docker";
  std::filesystem::remove(script);
  test_support::write_file(script, "#!/bin/sh\ncase \" $* \" in\n  *\" -f \"*) echo $$ > '" +
                                       (dir / "follower.pid").string() + "'; " + follow +
                                       " ;;\n  *) " + check + " ;;\nesac\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

std::size_t open_descriptors(pid_t pid) {
  const auto fds = "/proc/" + std::to_string(pid) + "/fd";
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(fds),
                                                std::filesystem::directory_iterator()));
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits up to `limit` for `done`.
template <typename Check>
bool eventually(Check done, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A log that follows is a stream of events for as long as its client stays:
// once the client closes, the `docker logs -f` behind it is ended and the
// HUD holds nothing more of it.
TEST_F(HudServer, AFollowedLogEndsWithItsClientAndTheClientBehindItEnds) {
  install_docker_script(m_dir, "exit 0",
                        "echo 'first line'; echo 'a \"quoted\" line' >&2; exec /bin/sleep 600");
  const std::size_t descriptors = open_descriptors(m_hud->pid);
  host_inspect::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request =
      "GET /api/logs/web%2Done?tail=5 HTTP/1.1\r\nHost: 127.0.0.1:" + port_text() + "\r\n\r\n";
  ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string received;
  const std::string last = "data: \"a \\\"quoted\\\" line\"\n\n";
  ASSERT_TRUE(eventually([&] {
    pollfd ready{client.get(), POLLIN, 0};
    if (::poll(&ready, 1, 20) == 1) {
      char buffer[4096];
      const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
      if (got > 0) {
        received.append(buffer, static_cast<std::size_t>(got));
      }
    }
    return received.find(last) != std::string::npos;
  })) << received;
  EXPECT_TRUE(
      received.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; "
                           "charset=utf-8\r\nCache-Control: no-store\r\n"))
      << received;
  EXPECT_EQ(received.find("Content-Length"), std::string::npos);
  const std::string body = received.substr(received.find("\r\n\r\n") + 4);
  EXPECT_NE(body.find("event: open\ndata: {\"container\":\"web-one\"}\n\n"), std::string::npos);
  EXPECT_NE(body.find("data: \"first line\"\n\n"), std::string::npos) << body;

  const pid_t follower = std::stoi(test_support::read_file(m_dir / "follower.pid"));
  EXPECT_TRUE(alive(follower));
  client.reset();
  EXPECT_TRUE(eventually([&] { return !alive(follower); })) << "docker logs -f lives on";
  EXPECT_TRUE(eventually([&] { return open_descriptors(m_hud->pid) <= descriptors; }))
      << open_descriptors(m_hud->pid) << " descriptors open, " << descriptors << " before";
}

// A log that ends (the container stopped), or that cannot be read, ends its
// stream with an "end" event saying why, and the HUD closes the connection.
TEST_F(HudServer, AFollowedLogThatEndsSaysWhyAndCloses) {
  struct Case {
    std::string check;
    std::string follow;
    std::string events;
  };
  const Case cases[] = {
      {"exit 0", "echo 'only line'; exit 0",
       "event: open\ndata: {\"container\":\"web\"}\n\ndata: \"only line\"\n\n"
       "event: end\ndata: {\"reason\":\"The log ended: the container stopped\"}\n\n"},
      {"echo 'Error: no container with name or ID \"web\" found' >&2; exit 125", "exit 0",
       "event: end\ndata: {\"error\":\"Failed to read container logs: Error: no container with "
       "name or ID \\\"web\\\" found\"}\n\n"},
  };
  for (const Case& each : cases) {
    install_docker_script(m_dir, each.check, each.follow);
    const auto reply = hud_test::parse_reply(hud_test::exchange(
        m_port, {"GET /api/logs/web HTTP/1.1\r\nHost: 127.0.0.1:" + port_text() + "\r\n\r\n"}));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.body, each.events);
  }
  expect_reply(hud_test::get(m_port, "/api/logs/web?tail=lots"), "400 Bad Request",
               "application/json", R"({"error":"Invalid tail 'lots': give 0 to 10000 lines"})");
  expect_reply(hud_test::parse_reply(hud_test::exchange(
                   m_port, {"GET /api/logs/web HTTP/1.1\r\nHost: rebound.example:" + port_text() +
                            "\r\n\r\n"})),
               "403 Forbidden", "application/json",
               R"({"error":"Forbidden: the Host header does not name this Web HUD"})");
}

TEST_F(HudServer, NoReplyToARequestLineOfOneWordOrAnEmptyFirstLine) {
  for (const std::string request : {"GET\r\n\r\n", "\r\nGET / HTTP/1.1\r\n\r\n", "   \r\n\r\n"}) {
    EXPECT_EQ(hud_test::exchange(m_port, {request}), "") << request;
  }
}

// A head must arrive within 3 s, the whole request within 10 s: what is not
// there by then is refused (or closed, where nothing came).
TEST_F(HudServer, ARequestThatNeverEndsIsRefusedOrClosedWhenItsLimitIsUp) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string reply;  // the error's text; empty: closed without a reply
    std::chrono::seconds limit;
  };
  const Case cases[] = {
      {"nothing", {}, "", 3s},
      {"a head that never ends",
       {"GET /api/containers HTTP/1.1\r\nAccept: */*\r\n"},
       "The request ended before its head was whole (a head must arrive within 3 seconds)",
       3s},
      {"a body that never comes",
       {"POST /api/webhook/alert HTTP/1.1\r\nContent-Length: 5\r\n\r\n{"},
       "The request ended before it was whole (a request must arrive within 10 seconds)",
       10s},
  };
  std::vector<std::thread> clients;
  std::vector<std::string> replies(std::size(cases));
  std::vector<Clock::duration> waited(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    clients.emplace_back([&, i] {
      const auto start = Clock::now();
      replies[i] = hud_test::exchange(m_port, cases[i].pieces);
      waited[i] = Clock::now() - start;
    });
  }
  for (auto& client : clients) {
    client.join();
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    if (c.reply.empty()) {
      EXPECT_EQ(replies[i], "") << c.name;
    } else {
      expect_reply(hud_test::parse_reply(replies[i]), "400 Bad Request", "application/json",
                   "{\"error\":\"" + c.reply + "\"}");
    }
    EXPECT_GE(waited[i], c.limit - 1s) << c.name;
    EXPECT_LT(waited[i], c.limit + 10s) << c.name << ": held past the limit";
  }
}

// The webhook echoes the port of its body, so it shows whether the body
// was read.
const std::string k_echo_body = R"({"event":"e","port":5})";
const std::string k_echo_reply =
    R"({"payload":{"action":"received","event":"e","port":5},"webhook_status":"processed"})";

TEST_F(HudServer, WhatCannotBeReadWholeIsRefusedAndWhatCanIsServedWhole) {
  const std::string cookies = "Cookie: a=" + std::string(16 * 1024, 'c') + "\r\n";
  const std::string echo_head =
      "POST /api/webhook/alert HTTP/1.1\r\nContent-Length: " + std::to_string(k_echo_body.size()) +
      "\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string status;
  };
  const Case cases[] = {
      {"16 KB of cookies", {echo_head + cookies + "\r\n" + k_echo_body}, "200 OK"},
      {"bare line feeds",
       {"POST /api/webhook/alert HTTP/1.1\nContent-Length: " + std::to_string(k_echo_body.size()) +
        "\n\n" + k_echo_body},
       "200 OK"},
      {"a head over 32 KiB",
       {echo_head + cookies + cookies + cookies + "\r\n" + k_echo_body},
       "431 Request Header Fields Too Large"},
      {"a body over 64 KiB",
       {"POST /api/webhook/alert HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + k_echo_body},
       "413 Content Too Large"},
      {"a chunked body",
       {"POST /api/webhook/alert HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n16\r\n" +
        k_echo_body + "\r\n0\r\n\r\n"},
       "501 Not Implemented"},
      {"white space before a colon",
       {"GET /api/ports HTTP/1.1\r\nHost :x\r\n\r\n"},
       "400 Bad Request"},
      {"a folded Host",
       {"GET / HTTP/1.1\r\nX-A: 1\r\n Host: evil.example\r\n\r\n"},
       "400 Bad Request"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = hud_test::parse_reply(hud_test::exchange(m_port, c.pieces));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 " + c.status) << c.name;
    EXPECT_EQ(reply.headers, fixed_headers("application/json", reply.body.size(), m_port))
        << c.name;
    if (c.status == "200 OK") {
      EXPECT_EQ(reply.body, k_echo_reply) << c.name;
    } else {
      EXPECT_TRUE(reply.body.starts_with(R"({"error":")")) << c.name << ": " << reply.body;
    }
  }
}

TEST_F(HudServer, AClientThatAsksFirstGetsContinueThenItsReply) {
  const std::string head =
      "POST /api/webhook/alert HTTP/1.1\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(k_echo_body.size()) + "\r\n\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string bytes = hud_test::exchange(m_port, {head, k_echo_body}, 300ms);
  ASSERT_TRUE(bytes.starts_with(interim)) << bytes;
  const HttpReply reply = hud_test::parse_reply(bytes.substr(interim.size()));
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.body, k_echo_reply);
}

// A request whose head has come whole and whose body is still to come.
constexpr std::string_view k_head_without_body =
    "POST /api/webhook/alert HTTP/1.1\r\nContent-Length: 5\r\n\r\n";

// A connection to the HUD that has begun a request (`begun`) and waits.
struct IdleConnection {
  host_inspect::UniqueFd fd;
  explicit IdleConnection(std::uint16_t port, std::string_view begun = k_head_without_body)
      : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::send(fd.get(), begun.data(), begun.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(begun.size()));
  }
  // Whether the server has answered or closed it.
  bool ended() const {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
};

// Connections whose heads have come keep their places: past them a client
// is refused.
TEST_F(HudServer, PastItsConnectionLimitAClientIsAnswered503AndServedOnceOthersEnd) {
  std::vector<std::unique_ptr<IdleConnection>> idle;
  for (int i = 0; i < 512; ++i) {
    idle.push_back(std::make_unique<IdleConnection>(m_port));
  }
  HttpReply busy;
  for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    // One that came while the server served a request below took its
    // place and was refused: it is made again.
    for (auto& connection : idle) {
      if (connection->ended()) {
        connection = std::make_unique<IdleConnection>(m_port);
      }
    }
    busy = hud_test::get(m_port, "/api/mode");
    if (busy.status_line != "HTTP/1.1 200 OK") {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(busy.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(busy.body,
            R"({"error":"The Web HUD is serving 512 connections, its most at once; try again )"
            R"(shortly"})");
  idle.clear();
  HttpReply served;
  for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    served = hud_test::get(m_port, "/api/mode");
    if (served.status_line == "HTTP/1.1 200 OK") {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  expect_reply(served, "200 OK", "application/json", R"({"read_only":false})");
}

// With every place taken by clients that trickle their heads, a page load
// takes the place of the oldest of them and is served.
TEST_F(HudServer, AtTheConnectionLimitANewRequestDisplacesTheOldestUnfinishedHead) {
  std::vector<std::unique_ptr<IdleConnection>> trickling;
  for (int i = 0; i < 512; ++i) {
    trickling.push_back(std::make_unique<IdleConnection>(m_port, "GET / HTTP/1.1\r\n"));
    if (i == 0) {
      std::this_thread::sleep_for(50ms);  // the first is the oldest
    }
  }
  std::this_thread::sleep_for(300ms);  // all accepted
  EXPECT_EQ(hud_test::get(m_port, "/").status_line, "HTTP/1.1 200 OK");
  pollfd oldest{trickling.front()->fd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&oldest, 1, 1000), 1) << "the oldest made room";
  EXPECT_FALSE(trickling.back()->ended()) << "the newest is still served";
}

TEST_F(HudServer, FiftyConcurrentSnapshotsAreAllAnsweredInFull) {
  constexpr std::size_t k_clients = 50;
  std::vector<HttpReply> replies(k_clients);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < k_clients; ++i) {
    clients.emplace_back([&, i] { replies[i] = hud_test::get(m_port, "/api/snapshot"); });
  }
  for (auto& client : clients) {
    client.join();
  }
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    ASSERT_TRUE(reply.complete) << reply.body;
    const auto snapshot = json_of(reply.body);
    EXPECT_EQ(snapshot["active_ports_count"], snapshot["listening_ports"].size());
  }
}

// The threads of the process `pid` now.
std::size_t thread_count(pid_t pid) {
  const std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Many more requests for the container list than the server has workers,
// all waiting for the one client run that is held: they hold no thread
// meanwhile, the page and a refusal are answered, and the waiting requests
// share runs.
TEST_F(HudServer, ThePageIsServedWhileEveryWorkerWaitsForAProbe) {
  install("docker", "");
  set_mode("docker", "wait");
  const unsigned count = 200;
  std::vector<HttpReply> replies(count);
  std::vector<std::thread> clients;
  for (unsigned i = 0; i < count; ++i) {
    clients.emplace_back([&, i] { replies[i] = hud_test::get(m_port, "/api/containers"); });
  }
  const auto deadline = Clock::now() + 20s;
  while (calls("docker").empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // Time for the other requests to reach the workers and wait there.
  std::this_thread::sleep_for(300ms);
  // The workers and the main thread, the sweep, the held run's thread, the
  // core's pool, the keepers' forker: nowhere near one per request.
  EXPECT_LE(thread_count(m_hud->pid), host_inspect::usable_cpus() + 12);

  expect_reply(hud_test::get(m_port, "/"), "200 OK", "text/html; charset=utf-8", k_page);
  // Refused by its Host header, a request waits for no run, the held one included.
  for (const char* path : {"/", "/api/containers"}) {
    EXPECT_EQ(hud_test::exchange(
                  m_port, {std::string("GET ") + path + " HTTP/1.1\r\nHost: evil.example\r\n\r\n"})
                  .substr(0, 24),
              "HTTP/1.1 403 Forbidden\r\n")
        << path;
  }
  // The probes that need no container client are answered too.
  EXPECT_EQ(hud_test::get(m_port, "/api/ports").status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(hud_test::get(m_port, "/api/find/" + port_text()).status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(calls("docker").size(), 1U);

  release("docker");
  for (auto& client : clients) {
    client.join();
  }
  for (const auto& reply : replies) {
    expect_reply(reply, "200 OK", "application/json", "[]");
  }
  // Requests that reached a worker only after the held run ended start
  // another run, and requests that come during that one wait for the next.
  EXPECT_LT(calls("docker").size(), count / 2);
}

TEST_F(HudServer, ASecondServerOnThePortFailsAtBindWithStatus0) {
  const std::vector<std::string> first_launch{"<http://localhost:" + port_text() + ">"};
  EXPECT_EQ(wait_for_launches(1), first_launch);
  const auto second = test_support::run_studio({"ui", "-p", port_text()}, options());
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "UI server error: Failed to bind on 127.0.0.1:" + port_text() +
                            ": Address already in use\n");
  EXPECT_TRUE(std::regex_match(second.out, start_up_pattern(""))) << second.out;
  EXPECT_EQ(hud_test::get(m_port, "/api/containers").body, "[]") << "the first one still serves";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(calls("xdg-open"), first_launch) << "the second server opens no browser";
}

TEST_F(HudServer, OpensTheBrowserOnItsOwnAddress) {
  EXPECT_EQ(wait_for_launches(1),
            std::vector<std::string>{"<http://localhost:" + port_text() + ">"});
}

TEST_F(HudServer, StartUpLinesInColourWhenForced) {
  auto env = options().env;
  env["CLICOLOR_FORCE"] = "1";
  const auto coloured = hud_test::start_hud({"ui", "-p", "0"}, env);
  ASSERT_NE(coloured->port, 0) << coloured->err();
  const std::string rule = "\x1b[1;36m" + std::string(57, '=') + "\x1b[0m";
  EXPECT_TRUE(coloured->out().starts_with(
      "\n" + rule + "\n\x1b[1;32m  KESTROVA VELARION CONTAINER & PROCESS STUDIO\x1b[0m\n" +
      "\x1b[37m  Docker Desktop Killer | Port Sentinel & Zombie Killer\x1b[0m\n" + rule +
      "\n\n\x1b[1;32m[*] Port Sentinel Active:\x1b[0m \x1b[1;33m"))
      << coloured->out();
  EXPECT_TRUE(coloured->out().ends_with(
      "\x1b[0m listening ports detected\n\x1b[1;36m[*] Container Daemon:\x1b[0m "
      "\x1b[1;33mOFFLINE / LOCAL ONLY\x1b[0m (0 active containers)\n\n" +
      announcement(coloured->port)))
      << coloured->out();
}

class HudStartUp : public test_support::StandInTools {};

TEST_F(HudStartUp, WithoutXdgOpenTheLaunchIsSkippedSilently) {
  const auto hud = hud_test::start_hud({"ui", "-p", "0"}, options().env);
  ASSERT_NE(hud->port, 0) << hud->err();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(hud_test::get(hud->port, "/api/containers").body, "[]");
  EXPECT_TRUE(hud->running());
  EXPECT_EQ(hud->err(), "");
}

TEST_F(HudStartUp, TheBareCommandIsTheHudOnPort6060) {
  install("xdg-open", "");
  const auto hud = hud_test::start_hud({}, options().env);
  if (hud->port == 0) {
    // Something else serves 6060 on this machine: the bare command must then
    // have tried exactly that port.
    EXPECT_TRUE(hud->err().starts_with("UI server error: Failed to bind on 127.0.0.1:6060: "))
        << hud->err();
    return;
  }
  EXPECT_EQ(hud->port, 6060);
  const auto deadline = Clock::now() + 20s;
  while (calls("xdg-open").empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(calls("xdg-open"), std::vector<std::string>{"<http://localhost:6060>"});
}

TEST_F(HudStartUp, ARestartedHudBindsItsPortAgainAtOnce) {
  std::uint16_t port = 0;
  {
    const auto first = hud_test::start_hud({"ui", "-p", "0"}, options().env);
    ASSERT_NE(first->port, 0) << first->err();
    port = first->port;
    // The server closes first, so these connections wait out TIME_WAIT on its port.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(hud_test::get(port, "/api/containers").body, "[]");
    }
  }
  const auto second = hud_test::start_hud({"ui", "-p", std::to_string(port)}, options().env);
  EXPECT_EQ(second->port, port) << second->err();
}

// A port that was free a moment ago.
std::uint16_t free_port() {
  auto listener = test_support::listen_on({});
  return listener.port;
}

// The reply to GET `path` once the HUD on `port` answers (tried for `limit`).
HttpReply get_once_served(std::uint16_t port, const std::string& path,
                          std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    try {
      return hud_test::get(port, path);
    } catch (const std::runtime_error&) {
      if (Clock::now() >= deadline) {
        return {};
      }
      std::this_thread::sleep_for(10ms);
    }
  }
}

TEST_F(HudStartUp, WithAContainerClientThatHangsTheHudServesWithinASecond) {
  install("docker", "");
  set_mode("docker", "wait");
  install("xdg-open", "");
  const std::uint16_t port = free_port();
  const auto start = Clock::now();
  const auto hud = hud_test::start_program(test_support::program_path(),
                                           {"ui", "-p", std::to_string(port)}, options().env, 0s);
  const HttpReply page = get_once_served(port, "/", 1500ms);
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_EQ(page.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(hud_test::get(port, "/api/ports").status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(hud->out().find("Web HUD Live"), std::string::npos)
      << "the announcement follows the banner, whose snapshot waits";
  release("docker");
  const auto deadline = Clock::now() + 20s;
  while (hud->out().find("Web HUD Live") == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(hud->out().ends_with(announcement(port))) << hud->out();
}

// With the test build's child time limit of a second, the container routes
// end within it and a second, and the others are served meanwhile; the
// listing says that the client did not answer, where the snapshot shows no
// containers and the client as unavailable.
TEST_F(HudStartUp, WithAContainerClientThatHangsTheContainerRoutesEndWithinTheLimit) {
#ifndef VC_TEST_SEAMS
  GTEST_SKIP() << "needs a build with VELARION_TEST_SEAMS=ON";
#endif
  install("docker", "");
  set_mode("docker", "wait");
  install("xdg-open", "");
  auto env = options().env;
  env["VELARION_TEST_CHILD_TIME_LIMIT_MS"] = "1000";
  const auto hud = hud_test::start_hud({"ui", "-p", "0"}, env);
  ASSERT_NE(hud->port, 0) << hud->err();
  const std::pair<std::string, std::string> slow_routes[] = {
      {"/api/containers", "HTTP/1.1 500 Internal Server Error"},
      {"/api/snapshot", "HTTP/1.1 200 OK"}};
  for (const auto& [path, status] : slow_routes) {
    const auto start = Clock::now();
    HttpReply slow;
    std::thread client([&, path = path] { slow = hud_test::get(hud->port, path); });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(hud_test::get(hud->port, "/api/ports").status_line, "HTTP/1.1 200 OK");
    client.join();
    EXPECT_LT(Clock::now() - start, 3s) << path;  // one run of 1 s, or two when one was going
    EXPECT_EQ(slow.status_line, status) << path;
  }
  EXPECT_EQ(hud_test::get(hud->port, "/api/containers").body,
            R"({"error":"docker did not answer within 1 s; it was ended"})");
  EXPECT_TRUE(
      hud_test::get(hud->port, "/api/snapshot").body.ends_with(R"("docker_available":false})"));
}

TEST_F(HudStartUp, ReadOnlyServesTheListingsAndRefusesEveryAction) {
  install("xdg-open", "");
  const auto hud = hud_test::start_hud({"ui", "-p", "0", "--read-only"}, options().env);
  ASSERT_NE(hud->port, 0) << hud->err();
  const std::string refused =
      R"x({"error":"Forbidden: this Web HUD is read-only (started with --read-only)"})x";
  const test_support::Listener held = test_support::listen_on({});
  const std::pair<std::string, std::string> actions[] = {
      {"/api/kill", R"({"port":)" + std::to_string(held.port) + "}"},
      {"/api/restart", R"({"id_or_name":"web"})"},
      {"/api/webhook/alert",
       R"({"event":"kill_conflict","port":)" + std::to_string(held.port) + "}"},
      {"/api/update", "{}"},
  };
  for (const auto& [path, body] : actions) {
    const HttpReply reply = hud_test::post(hud->port, path, body);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 403 Forbidden") << path;
    EXPECT_EQ(reply.body, refused) << path;
  }
  EXPECT_EQ(hud_test::get(hud->port, "/api/find/" + std::to_string(held.port)).status_line,
            "HTTP/1.1 200 OK")
      << "the listener this test holds is still there";
  EXPECT_EQ(hud_test::get(hud->port, "/api/mode").body, R"({"read_only":true})");
  EXPECT_EQ(hud_test::get(hud->port, "/").status_line, "HTTP/1.1 200 OK");
}

// Standard output is a pipe that nobody reads: the start-up lines fail to be
// written, and the HUD serves all the same.
TEST_F(HudStartUp, AStandardOutputThatIsGoneEndsNothing) {
  const std::uint16_t port = free_port();
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  const std::string program = test_support::program_path();
  const std::string port_text = std::to_string(port);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execl(program.c_str(), program.c_str(), "ui", "-p", port_text.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  const HttpReply page = get_once_served(port, "/api/mode", 20s);
  // The banner and the announcement have been written (and failed) by now.
  std::this_thread::sleep_for(500ms);
  int status = 0;
  const pid_t ended = ::waitpid(pid, &status, WNOHANG);
  EXPECT_EQ(page.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(ended, 0) << "ended with status " << status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// The HUD as root, and as nobody, with clients of each user and a third:
// only its own user and root may change anything; everyone may read.
TEST_F(HudStartUp, OnlyTheHudsOwnUserOrRootMayAct) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run programs as other users";
  }
  install("xdg-open", "");
  // A copy that another user can reach: the build tree may lie under a
  // folder only root may enter.
  char folder_template[] = "/tmp/vc-peer-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::filesystem::path folder = folder_template;
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  const std::string copy = (folder / "velarion-container").string();
  std::filesystem::copy_file(test_support::program_path(), copy);
  const auto as_user = [](uid_t uid, std::vector<std::string> command) {
    std::vector<std::string> args{"--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(uid), "--clear-groups"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  };
  const auto curl = [&](uid_t uid, std::uint16_t port, const std::string& path,
                        const std::string& body) {
    std::vector<std::string> command{"/usr/bin/curl", "-s", "-i", "--max-time", "20"};
    if (!body.empty()) {
      command.insert(command.end(), {"-d", body});
    }
    command.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    return hud_test::parse_reply(
        test_support::run_program("/usr/bin/setpriv", as_user(uid, command)).out);
  };
  const uid_t nobody = 65534;
  const uid_t third = 40000 + static_cast<uid_t>(::getpid() % 20000);
  const std::string free_body = R"({"port":)" + std::to_string(free_port()) + "}";
  struct Case {
    uid_t hud;
    uid_t client;
    bool may_act;
  };
  const Case cases[] = {
      {0, 0, true},      {0, nobody, false},     {nobody, nobody, true},
      {nobody, 0, true}, {nobody, third, false},
  };
  for (const auto& c : cases) {
    const std::string name =
        "HUD uid " + std::to_string(c.hud) + ", client uid " + std::to_string(c.client);
    const auto hud = c.hud == 0 ? hud_test::start_program(copy, {"ui", "-p", "0"}, options().env)
                                : hud_test::start_program("/usr/bin/setpriv",
                                                          as_user(c.hud, {copy, "ui", "-p", "0"}),
                                                          options().env);
    ASSERT_NE(hud->port, 0) << name << hud->err();
    const HttpReply kill = curl(c.client, hud->port, "/api/kill", free_body);
    const HttpReply read = curl(c.client, hud->port, "/api/find/" + std::to_string(hud->port), "");
    EXPECT_EQ(read.status_line, "HTTP/1.1 200 OK") << name;
    if (c.may_act) {
      EXPECT_EQ(kill.status_line, "HTTP/1.1 200 OK") << name << kill.body;
      EXPECT_TRUE(kill.body.find("\"success\":false") != std::string::npos) << name << kill.body;
    } else {
      EXPECT_EQ(kill.status_line, "HTTP/1.1 403 Forbidden") << name;
      EXPECT_EQ(kill.body, "{\"error\":\"Forbidden: only the user that runs this Web HUD (uid " +
                               std::to_string(c.hud) +
                               ") or root may change anything; this client runs as uid " +
                               std::to_string(c.client) + "\"}")
          << name;
    }
  }
  std::filesystem::remove_all(folder);
}

// Worker threads that cannot be started: the run ends before the HUD starts.
TEST(HudRuntime, WorkersThatCannotStartEndTheRunWithStatus3) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer needs a thread of its own";
#endif
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the program as another user";
  }
  // A user with no other process, allowed one: the program itself.
  const uid_t user = 40000 + static_cast<uid_t>(::getpid() % 20000);
  int err_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  // A copy the other user can reach: the build tree may lie under a folder
  // only root may enter.
  char folder_template[] = "/tmp/vc-runtime-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::filesystem::path folder = folder_template;
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  const std::string program = (folder / "velarion-container").string();
  std::filesystem::copy_file(test_support::program_path(), program);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err_pipe[1], STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    const rlimit one{1, 1};
    // LeakSanitizer's check at exit would need a thread too.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 ||
        ::setrlimit(RLIMIT_NPROC, &one) != 0 || ::setuid(user) != 0) {
      ::_exit(120);
    }
    ::execl(program.c_str(), program.c_str(), "ui", "-p", "0", nullptr);
    ::_exit(121);
  }
  ::close(err_pipe[1]);
  std::string err;
  char buffer[4096];
  for (ssize_t n; (n = ::read(err_pipe[0], buffer, sizeof buffer)) > 0;) {
    err.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3) << err;
  EXPECT_EQ(err, "Failed building the Runtime: Resource temporarily unavailable\n");
}

}  // namespace
