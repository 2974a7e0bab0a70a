// ports-scene: sets up the process and socket scenes that the ports benchmark
// measures, holds them, and takes them down again.
//
//   ports-scene s1|s2|s3|s5
//
//   s1  10 listeners in 5 processes
//   s2  1000 listeners in 50 processes
//   s3  s2 plus 500 idle processes holding 20 open files each
//   s5  s1 plus one process holding 5,000 established loopback connections
//       (both ends, 10,000 descriptors; its listener is closed again)
//
// Prints "ready" once everything is up, then holds the scene until its
// standard input ends or it gets SIGINT, SIGTERM or SIGHUP. Every process it
// started is killed at the end; each also dies by itself should this one die
// first (PR_SET_PDEATHSIG).
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace {

std::vector<pid_t> g_children;
volatile std::sig_atomic_t g_stop = 0;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "ports-scene: %s: %s\n", what, std::strerror(errno));
  for (const pid_t child : g_children) {
    kill(child, SIGKILL);
  }
  std::exit(1);
}

void on_signal(int) { g_stop = 1; }

int open_listener() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    die("socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 128) != 0) {
    die("bind/listen");
  }
  return fd;
}

// Forks a process that runs `setup`, reports back, and then sleeps until it
// is killed. Returns once the setup is done.
void spawn_holder(const std::function<void()>& setup) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    die("pipe2");
  }
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    die("fork");
  }
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
      _exit(0);
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    close(ready[0]);
    // Keep no end of the caller's pipes open.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    close(null);
    g_children.clear();
    setup();
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) {
      _exit(1);
    }
    close(ready[1]);
    for (;;) {
      pause();
    }
  }
  g_children.push_back(child);
  close(ready[1]);
  char byte = 0;
  if (read(ready[0], &byte, 1) != 1) {
    errno = ECHILD;
    die("a scene process failed while setting up");
  }
  close(ready[0]);
}

void listeners_in_processes(int processes, int per_process) {
  for (int p = 0; p < processes; ++p) {
    spawn_holder([per_process] {
      for (int i = 0; i < per_process; ++i) {
        open_listener();
      }
    });
  }
}

void idle_processes_with_files(int processes, int files, const char* path) {
  for (int p = 0; p < processes; ++p) {
    spawn_holder([files, path] {
      for (int i = 0; i < files; ++i) {
        if (open(path, O_RDONLY | O_CLOEXEC) < 0) {
          die("open");
        }
      }
    });
  }
}

void process_with_connections(int connections) {
  spawn_holder([connections] {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    const int listener = open_listener();
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    for (int i = 0; i < connections; ++i) {
      const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        die("connect");
      }
      if (accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) < 0) {
        die("accept4");
      }
    }
    close(listener);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scene = argc == 2 ? argv[1] : "";
  if (scene != "s1" && scene != "s2" && scene != "s3" && scene != "s5") {
    std::fprintf(stderr, "usage: ports-scene s1|s2|s3|s5\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;  // no SA_RESTART: the wait below must wake up
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signal, &action, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);

  if (scene == "s1" || scene == "s5") {
    listeners_in_processes(5, 2);
  } else {
    listeners_in_processes(50, 20);
  }
  if (scene == "s3") {
    idle_processes_with_files(500, 20, "/proc/self/exe");
  }
  if (scene == "s5") {
    process_with_connections(5000);
  }

  std::printf("ready\n");
  std::fflush(stdout);
  char byte = 0;
  while (g_stop == 0 && read(STDIN_FILENO, &byte, 1) > 0) {
  }
  for (const pid_t child : g_children) {
    kill(child, SIGKILL);
  }
  for (const pid_t child : g_children) {
    waitpid(child, nullptr, 0);
  }
  return 0;
}
