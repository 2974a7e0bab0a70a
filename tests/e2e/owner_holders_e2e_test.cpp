// `find` and `kill` against real servers with more than one holder, owners
// that a plain signal cannot end or that this user cannot see, and ports
// left with sockets that do not listen.
#include "listener.hpp"
#include "owner_scenes.hpp"
#include "run_program.hpp"
#include "stand_in_tools.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <signal.h>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using test_support::run_program;
using test_support::run_studio;
using namespace owner_scenes;

// Debian's nginx, a master and four workers, on a port the kernel picked.
Scene start_nginx() {
  Scene scene;
  char folder[] = "/tmp/vc-nginx-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    return scene;
  }
  scene.remove.push_back(folder);
  // A port that was free a moment ago.
  test_support::Listener probe = test_support::listen_on({});
  scene.port = probe.port;
  probe.close_now();
  const fs::path dir = folder;
  std::ofstream(dir / "nginx.conf")
      << "daemon off; master_process on; worker_processes 4; pid " << (dir / "nginx.pid").string()
      << "; error_log stderr crit;\nevents { worker_connections 64; }\nhttp { access_log off; "
      << "client_body_temp_path " << dir.string() << "; proxy_temp_path " << dir.string()
      << "; fastcgi_temp_path " << dir.string() << "; uwsgi_temp_path " << dir.string()
      << "; scgi_temp_path " << dir.string() << "; server { listen 127.0.0.1:" << scene.port
      << "; return 200 ok; } }\n";
  scene.leader = ::fork();
  if (scene.leader == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string conf = (dir / "nginx.conf").string();
    ::execl("/usr/sbin/nginx", "nginx", "-p", folder, "-c", conf.c_str(), nullptr);
    ::_exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until &&
         (children_of(scene.leader).size() < 4 || !ss_lists_listener(scene.port))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<pid_t> pids{scene.leader};
  for (const pid_t worker : children_of(scene.leader)) {
    pids.push_back(worker);
  }
  set_pids(scene, pids);
  return scene;
}

int reusable_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return fd;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

struct SceneCase {
  std::string name;
  Scene (*start)();
};

class KillEveryHolder : public ::testing::TestWithParam<SceneCase> {};

TEST_P(KillEveryHolder, FindNamesThemAllAndKillFreesThePort) {
  if (GetParam().name == "nginx" && !fs::exists("/usr/sbin/nginx")) {
    GTEST_SKIP() << "nginx is not installed";
  }
  Scene scene = GetParam().start();
  ASSERT_NE(scene.port, 0);
  ASSERT_GE(scene.pids.size(), 2U);
  const std::string port = std::to_string(scene.port);

  const auto found = run_studio({"find", port});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("PORT " + port + " IS IN USE:"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("velarion-container kill " + port), std::string::npos);
  for (std::size_t i = 1; i < scene.pids.size(); ++i) {
    EXPECT_NE(found.out.find("Also held by: PID " + std::to_string(scene.pids[i]) + " ("),
              std::string::npos)
        << found.out;
  }

  const auto killed = run_studio({"kill", port});
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_EQ(killed.out.rfind("\nSuccessfully killed " + std::to_string(scene.pids.size()) +
                                 " processes locking port " + port + ": ",
                             0),
            0U)
      << killed.out;
  EXPECT_FALSE(ss_lists_listener(scene.port));
  EXPECT_TRUE(all_ended(scene.pids));
  const auto after = run_studio({"find", port});
  EXPECT_EQ(after.out.rfind("\nPort " + port + " is free and not in use.\n", 0), 0U) << after.out;
}

INSTANTIATE_TEST_SUITE_P(RealServers, KillEveryHolder,
                         ::testing::Values(SceneCase{"prefork",
                                                     [] {
                                                       return start_python({"prefork", "4"});
                                                     }},
                                           SceneCase{"dual_stack",
                                                     [] { return start_python({"dual"}); }},
                                           SceneCase{"nginx", start_nginx}),
                         [](const auto& scene_case) { return scene_case.param.name; });

TEST(KillCommand, AServerThatExitsWhileKillRunsIsASuccess) {
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // The port stays bound here (not listening) for the whole round, so
    // that once the child is gone no other test's server can take it and
    // be ended in its place.
    const host_inspect::UniqueFd held(reusable_socket());
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(held.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(address.sin_port);
    // The child listens there, then exits on its own a moment later: before
    // the scan, between the scan and the signal, or not at all.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const unsigned delay_us = std::uniform_int_distribution<unsigned>(0, 6000)(random);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = reusable_socket();
      const sockaddr_in at = loopback(port);
      const char ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
                      ::listen(fd, 8) == 0;
      (void)!::write(ready[1], &ok, 1);
      ::usleep(delay_us);
      ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_TRUE(ok);
    const auto killed = run_studio({"kill", std::to_string(port)});
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(killed.status, 0) << killed.err;
    EXPECT_EQ(killed.err, "");
    EXPECT_TRUE(killed.out.find("Successfully killed process") != std::string::npos ||
                killed.out.find("is not in use by any listening process.") != std::string::npos)
        << killed.out;
  }
}

TEST(KillCommand, PidOneOfAPidNamespaceIsNamedWhenItIgnoresTheSignal) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for a PID namespace";
  }
  Scene scene =
      start_python({"plain"}, {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--"});
  ASSERT_NE(scene.port, 0);
  ASSERT_EQ(scene.pids, std::vector<pid_t>{1});
  const std::string port = std::to_string(scene.port);
  // The server's PID in this namespace: unshare's one child.
  const auto inner = children_of(scene.leader);
  ASSERT_EQ(inner.size(), 1U);
  set_pids(scene, inner);

  // Run beside it, inside its namespace, the signal is dropped: said so.
  const auto beside = run_program(
      "/usr/bin/nsenter",
      {"-t", std::to_string(inner.front()), "-p", "-m", test_support::program_path(), "kill", port},
      {});
  EXPECT_EQ(beside.status, 1);
  EXPECT_EQ(beside.out, "");
  EXPECT_EQ(beside.err.rfind("Error: Port " + port + " is still held after 3 s by PID 1 (", 0), 0U)
      << beside.err;
  EXPECT_NE(beside.err.find("): PID 1 of a PID namespace ignores the signal\n"), std::string::npos)
      << beside.err;
  EXPECT_FALSE(ended(inner.front()));

  // From the parent namespace the kill ends it.
  const auto outside = run_studio({"kill", port});
  EXPECT_EQ(outside.status, 0) << outside.err;
  EXPECT_FALSE(ss_lists_listener(scene.port));
  EXPECT_TRUE(all_ended(inner));
}

TEST(OwnerCommands, AListenerOfAnotherUserIsExplainedNotOfferedToKill) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run as other users";
  }
  // The listener runs as daemon (uid 1), the program as nobody, from a copy
  // that nobody can reach.
  Scene scene = start_python(
      {"plain"}, {"/usr/bin/setpriv", "--reuid=1", "--regid=1", "--clear-groups", "--"});
  ASSERT_NE(scene.port, 0);
  const std::string program = program_copy_for_everyone(scene);
  const std::string port = std::to_string(scene.port);
  test_support::RunOptions options;
  options.env["ASAN_OPTIONS"] = "detect_leaks=0";
  const auto as_nobody = [&](const std::string& command) {
    return run_program(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program, command, port},
        options);
  };

  const auto found = as_nobody("find");
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("  PID          : 0\n"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("Owned by user daemon: its process is hidden from this user; running "
                           "as daemon or as root shows and ends it"),
            std::string::npos)
      << found.out;
  EXPECT_EQ(found.out.find("velarion-container kill"), std::string::npos) << found.out;

  const auto killed = as_nobody("kill");
  EXPECT_EQ(killed.status, 1);
  EXPECT_EQ(killed.err, "Error: Failed to terminate PID 0: port " + port +
                            " is held by a process of user daemon that this user cannot see; run "
                            "as daemon or as root\n");
  EXPECT_TRUE(ss_lists_listener(scene.port));
}

// A socket of this process on a port the kernel picks, SO_REUSEADDR as asked.
struct OwnSocket {
  host_inspect::UniqueFd fd;
  std::uint16_t port = 0;
};
OwnSocket bound_socket(bool reuse) {
  OwnSocket own;
  own.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = reuse ? 1 : 0;
  ::setsockopt(own.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  ::bind(own.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(own.fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  own.port = ntohs(address.sin_port);
  return own;
}

// A connection to `server`, accepted; the server's end and the client's.
std::pair<host_inspect::UniqueFd, host_inspect::UniqueFd> connect_to(const OwnSocket& server) {
  host_inspect::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback(server.port);
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
  host_inspect::UniqueFd accepted(::accept4(server.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(accepted), std::move(client)};
}

// Whether a new server can bind and listen on 127.0.0.1:port now.
bool server_can_listen(std::uint16_t port, bool reuse) {
  const host_inspect::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = reuse ? 1 : 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = loopback(port);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(fd.get(), 1) == 0;
}

// What is left on a port, and what `find` says of it.
struct Leftover {
  std::uint16_t port = 0;
  std::vector<host_inspect::UniqueFd> keep;  // held until the check is done
};

Leftover time_wait(bool reuse) {
  // A server that closes its side of a connection first leaves it in
  // TIME_WAIT on the server's port.
  OwnSocket server = bound_socket(reuse);
  ::listen(server.fd.get(), 1);
  auto [accepted, client] = connect_to(server);
  accepted.reset();
  char byte = 0;
  EXPECT_EQ(::read(client.get(), &byte, 1), 0);
  return Leftover{server.port, {}};
}

Leftover bound_only(bool reuse) {
  OwnSocket socket = bound_socket(reuse);
  Leftover left{socket.port, {}};
  left.keep.push_back(std::move(socket.fd));
  return left;
}

Leftover open_connection(bool reuse) {
  // The listener is gone; the connection it accepted is not.
  OwnSocket server = bound_socket(reuse);
  ::listen(server.fd.get(), 1);
  auto [accepted, client] = connect_to(server);
  Leftover left{server.port, {}};
  left.keep.push_back(std::move(accepted));
  left.keep.push_back(std::move(client));
  return left;
}

TEST(FindCommand, AFreePortsLeftoverSocketsAreSaidAsARealBindFindsThem) {
  struct Case {
    std::string name;
    Leftover (*make)(bool reuse);
    bool reuse;
    std::string line;  // the start of find's line on it
    bool reuse_listens;
  };
  const Case cases[] = {
      {"time_wait", time_wait, false, "  1 socket in TIME_WAIT: no server can listen for up to ",
       false},
      {"time_wait_reuse", time_wait, true,
       "  1 socket in TIME_WAIT: a server that sets SO_REUSEADDR can listen now; one without it "
       "gets EADDRINUSE for up to ",
       true},
      {"bound", bound_only, false,
       "  1 socket bound, not listening: no server can listen until that socket is closed\n",
       false},
      {"bound_reuse", bound_only, true,
       "  1 socket bound, not listening: a server that sets SO_REUSEADDR can listen now (the "
       "bound socket set it too); one without it gets EADDRINUSE until that socket is closed\n",
       true},
      {"connection", open_connection, false,
       "  1 socket in ESTABLISHED: a connection still open on the port: no server can listen "
       "until the connection closes\n",
       false},
      {"connection_reuse", open_connection, true,
       "  1 socket in ESTABLISHED: a connection still open on the port: a server that sets "
       "SO_REUSEADDR can listen now; one without it gets EADDRINUSE until the connection "
       "closes\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Leftover left = c.make(c.reuse);
    const std::string port = std::to_string(left.port);
    const auto found = run_studio({"find", port});
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.out.rfind("\nPort " + port + " is free and not in use.\n" + c.line, 0), 0U)
        << found.out;
    // What the line says is what a new server meets.
    EXPECT_FALSE(server_can_listen(left.port, false));
    EXPECT_EQ(server_can_listen(left.port, true), c.reuse_listens);
  }
}

class StalledClient : public test_support::StandInTools {};

TEST_F(StalledClient, HoldsUpFindOfAFreePortForAFewSecondsAtMost) {
  // A free port may still be forwarded by the container engine, so the
  // client is asked; a client that never answers is given up on.
  install("docker", "");
  set_mode("docker", "wait");
  test_support::Listener probe = test_support::listen_on({});
  const std::string port = std::to_string(probe.port);
  probe.close_now();
  const auto start = std::chrono::steady_clock::now();
  const auto found = run_studio({"find", port}, options());
  const auto took = std::chrono::steady_clock::now() - start;
  release("docker");
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out.rfind("\nPort " + port + " is free and not in use.\n", 0), 0U) << found.out;
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
