// `kill` and `find` under races and on the edges, against real processes:
// a PID reused while the program reads /proc, a supervisor that starts its
// server again, servers that come and go, a socket passed over a UNIX
// socket and never received, the program's own inherited socket, an
// ordinary process named like a port forwarder, the users of processes
// that change their user, and two users' listeners on one port. Each
// message is checked against ss and /proc, and no process that never held
// the port may be signalled.
#include "host_inspect/json.hpp"
#include "listener.hpp"
#include "owner_scenes.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using host_inspect::RecordJson;
using test_support::run_program;
using test_support::run_studio;
using namespace owner_scenes;

// The file name of the executable of `pid`.
std::string image_of(pid_t pid) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename().string();
}

// The parent of `pid`, from its stat.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// A bash loop that starts holder_server.py `at 127.0.0.1 PORT [LIFE]` again
// whenever it ends (the first server's line is the scene's).
Scene start_supervised(std::uint16_t port, const std::string& life = "") {
  const std::string server =
      "/usr/bin/python3 " + holder_server() + " at 127.0.0.1 " + std::to_string(port) + " " + life;
  return start_group({"/bin/bash", "-c", server + "; while :; do " + server + " >/dev/null; done"});
}

TEST(KillUnderRaces, APidReusedWhileTheProgramReadsProcIsNeverSignalled) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for a PID namespace";
  }
  // In a PID namespace of its own, the holder ends while the program reads
  // large processes, and `sleep` is given the holder's PID
  // (tests/fixtures/linux/pid_reuse.py; bench/owner/pid_reuse.sh runs 100).
  const auto run =
      run_program("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", "--", "/usr/bin/python3",
                                       std::string(VC_FIXTURES) + "/linux/pid_reuse.py",
                                       test_support::program_path(), "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  int reused = 0;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const auto round = host_inspect::parse_json(line);
    ASSERT_TRUE(round) << line;
    const auto& r = *round;
    SCOPED_TRACE(line);
    EXPECT_EQ(r["status"], 0);
    EXPECT_EQ(r["err"], "");
    const std::string out = r["out"].get<std::string>();
    EXPECT_TRUE(out.ends_with(" is not in use by any listening process.\n") ||
                out.find("Successfully killed process 'python3") != std::string::npos);
    EXPECT_EQ(out.find("'sleep'"), std::string::npos);
    if (r["reused"] == true) {
      ++reused;
      EXPECT_EQ(r["newcomer_alive"], true);
    }
  }
  EXPECT_GE(reused, 1) << run.out;  // the scene did force a reuse
}

TEST(KillUnderRaces, AServerThatASupervisorStartsAgainIsNamedWithItsSupervisor) {
  const std::uint16_t port = unused_port();
  Scene scene = start_supervised(port);
  ASSERT_EQ(scene.port, port);
  ASSERT_EQ(scene.pids.size(), 1U);
  const std::string text = std::to_string(port);

  const auto killed = run_studio({"kill", text});
  EXPECT_EQ(killed.status, 1);
  EXPECT_EQ(killed.out, "");
  const std::string prefix = "Error: Port " + text + " was freed, then taken again by PID ";
  ASSERT_EQ(killed.err.rfind(prefix, 0), 0U) << killed.err;
  const pid_t again = std::stoi(killed.err.substr(prefix.size()));
  EXPECT_NE(again, scene.pids.front());
  EXPECT_TRUE(ended(scene.pids.front()));
  EXPECT_EQ(killed.err, prefix + std::to_string(again) + " (" + image_of(again) +
                            "), started by PID " + std::to_string(scene.leader) + " (bash)\n");
  EXPECT_EQ(parent_of(again), scene.leader);
  EXPECT_TRUE(ss_lists_listener(port));
}

TEST(FindUnderRaces, ServersThatComeAndGoAreNeverSaidHiddenToRoot) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the hidden-from-this-user sentence is for users who cannot see";
  }
  // Each server lives up to 50 ms; the port is often between two of them.
  const std::uint16_t port = unused_port();
  Scene scene = start_supervised(port, "0.05");
  ASSERT_EQ(scene.port, port);
  const std::string text = std::to_string(port);
  for (int round = 0; round < 20; ++round) {
    const auto found = run_studio({"find", text});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out.find("hidden from this user"), std::string::npos) << found.out;
  }
  for (int round = 0; round < 5; ++round) {
    const auto killed = run_studio({"kill", text});
    EXPECT_EQ(killed.err.find("cannot see"), std::string::npos) << killed.err;
    EXPECT_EQ(killed.out.find("'Unknown'"), std::string::npos) << killed.out;
    EXPECT_TRUE(killed.status == 0 ||
                killed.err.find(" was freed, then taken again by PID ") != std::string::npos)
        << killed.err;
  }
}

TEST(OwnerCommands, ASocketPassedOverAUnixSocketAndNeverReceivedIsHeldByNoProcess) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only a user who may read every process can tell that no process holds it";
  }
  Scene scene = start_python({"passed"});  // pids: the child that never receives
  ASSERT_NE(scene.port, 0);
  ASSERT_TRUE(ss_lists_listener(scene.port));
  const std::string port = std::to_string(scene.port);
  const std::string none =
      "no process: its listening socket is closing, or being passed between processes (sent "
      "over a UNIX socket and not yet received)";

  const auto found = run_studio({"find", port});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("  PID          : 0\n"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("  Held by " + none), std::string::npos) << found.out;
  EXPECT_EQ(found.out.find("hidden"), std::string::npos) << found.out;
  EXPECT_EQ(found.out.find("velarion-container kill"), std::string::npos) << found.out;

  const auto killed = run_studio({"kill", port});
  EXPECT_EQ(killed.status, 1);
  EXPECT_EQ(killed.err.rfind("Error: Port " + port + " is held by " + none, 0), 0U) << killed.err;
  EXPECT_TRUE(killed.err.ends_with("; it stayed so for 3 s\n")) << killed.err;
  EXPECT_TRUE(ss_lists_listener(scene.port));
  EXPECT_FALSE(ended(scene.pids.front()));
}

TEST(KillCommand, RunFromAProcessThatInheritedThePortsSocketRefusesToEndIt) {
  // This test listens and starts the program, which inherits the socket:
  // both hold the port.
  test_support::ListenAddress address;
  address.inheritable = true;
  test_support::Listener own = test_support::listen_on(address);
  const auto killed = run_studio({"kill", std::to_string(own.port)});
  EXPECT_EQ(killed.status, 1);
  EXPECT_EQ(killed.err, "Error: Refusing to end PID " + std::to_string(::getpid()) + " (" +
                            test_support::own_image_name() +
                            "): it is a program that started velarion-container\n");
  EXPECT_TRUE(ss_lists_listener(own.port));
}

TEST(OwnerCommands, AListenerNamedLikeAPortForwarderWithNoContainerIsAnOrdinaryHolder) {
  // Python under the name of a forwarder, and no container publishes the port.
  char folder[] = "/tmp/vc-pasta-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string pasta = std::string(folder) + "/pasta";
  fs::copy_file(fs::canonical("/usr/bin/python3"), pasta);
  Scene scene = start_group({pasta, holder_server(), "plain"});
  scene.remove.push_back(folder);
  ASSERT_NE(scene.port, 0);
  const std::string port = std::to_string(scene.port);
  test_support::RunOptions no_client;
  no_client.env["PATH"] = folder;

  const auto found = run_studio({"find", port}, no_client);
  EXPECT_NE(found.out.find("  Process Name : pasta\n"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("  velarion-container kill " + port + "\n"), std::string::npos)
      << found.out;
  const auto killed = run_studio({"kill", port}, no_client);
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_EQ(killed.out, "\nSuccessfully killed process 'pasta' (PID " +
                            std::to_string(scene.pids.front()) + ") locking port " + port + "\n");
  EXPECT_TRUE(all_ended(scene.pids));
  EXPECT_FALSE(ss_lists_listener(scene.port));
}

TEST(PortsWide, TheUserIsTheProcesssOwnEvenWhenRootBoundTheSocket) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to bind and drop to another user";
  }
  struct Case {
    std::string uid;
    std::string shown;  // a uid without a name shows as its number
    std::string name;
  };
  for (const Case& c : {Case{"65534", "nobody", "nobody"}, Case{"4242", "4242", ""}}) {
    SCOPED_TRACE(c.uid);
    Scene scene = start_python({"drop", c.uid});
    ASSERT_NE(scene.port, 0);
    const std::string port = std::to_string(scene.port);

    const auto wide = run_studio({"ports", "-w"});
    std::istringstream rows(wide.out);
    std::vector<std::string> fields;
    for (std::string row; std::getline(rows, row);) {
      if (row.rfind("TCP      :" + port + " ", 0) == 0) {
        std::istringstream words(row);
        for (std::string word; words >> word;) {
          fields.push_back(word);
        }
      }
    }
    ASSERT_GE(fields.size(), 6U) << wide.out;
    EXPECT_EQ(fields[5], c.shown) << wide.out;

    const auto found = run_studio({"find", port, "--json"});
    const RecordJson report = RecordJson::parse(found.out);
    ASSERT_EQ(report["holders"].size(), 1U) << found.out;
    EXPECT_EQ(report["holders"][0]["uid"], std::stoul(c.uid));
    EXPECT_EQ(report["holders"][0]["user"], c.name);
  }
}

TEST(KillCommand, AUsersListenerBesideRootsOnTheOtherFamilyIsEndedAndBothAreNamed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run as another user";
  }
  const std::uint16_t port = unused_port();
  const std::string text = std::to_string(port);
  Scene roots = start_python({"at", "::", text});
  Scene users = start_python({"at", "0.0.0.0", text}, {"/usr/bin/setpriv", "--reuid=65534",
                                                       "--regid=65534", "--clear-groups", "--"});
  ASSERT_EQ(roots.port, port);
  ASSERT_EQ(users.port, port);
  const std::string program = program_copy_for_everyone(users);
  test_support::RunOptions options;
  options.env["ASAN_OPTIONS"] = "detect_leaks=0";
  const auto as_nobody = [&](const std::string& command) {
    return run_program(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program, command, text},
        options);
  };

  const auto found = as_nobody("find");
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("  Owned by user root: its process is hidden from this user; running "
                           "as root shows and ends it\n"),
            std::string::npos)
      << found.out;
  EXPECT_EQ(found.out.find("To kill this process"), std::string::npos) << found.out;

  const pid_t user_pid = users.pids.front();
  const std::string name = image_of(user_pid);
  const auto killed = as_nobody("kill");
  EXPECT_EQ(killed.status, 1);
  EXPECT_EQ(killed.err, "Error: Port " + text +
                            " is still held by a process of user root that this user cannot "
                            "see; run as root; ended by this kill: PID " +
                            std::to_string(user_pid) + " (" + name + ")\n");
  EXPECT_TRUE(all_ended(users.pids));
  EXPECT_FALSE(ended(roots.pids.front()));
  EXPECT_TRUE(ss_lists_listener(port));
}

}  // namespace
