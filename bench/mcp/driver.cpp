// Drives an MCP server over a pipe the way a client does, one request at a
// time, and measures it:
//
//   mcp-driver [--blocking | --probe] [--protocol VERSION] NAME REQUESTS TOOL -- COMMAND [ARGS...]
//
// starts COMMAND, sends "initialize" (proposing VERSION, by default
// 2024-11-05) and "notifications/initialized" (for 2026-07-28, which has no
// handshake, every request names the version in its _meta instead), 200
// untimed warm-up requests, then REQUESTS timed ones, each written only after
// the reply to the one before has arrived. TOOL "-" asks "tools/list"; any
// other TOOL is called through "tools/call" without arguments. Lines without
// the awaited id (a server's own notifications) are passed over. Prints one
// JSON object: NAME, the requests, seconds, round trips per second, the mean
// round trip in milliseconds, the reply size, the server's peak resident
// memory in KiB (its ru_maxrss once it has ended on the end of its input) and
// its processor time per request in microseconds.
//
// The driver waits for a reply by polling a non-blocking pipe, as a busy
// client would; a client asleep in read() adds the system's wake-up time to
// every round trip (on a virtual machine about as much as the pipe itself),
// which --blocking shows.
//
// With --probe (for TOOL list_ports), blocks of 10 timed calls alternate with
// 10 runs of the tool's probe, scan_listening_ports, in this process, so that
// both see the same load; the object then also holds the probe's mean and
// the medians of both; the driver then waits for replies in read().
#include "host_inspect/port_scanner.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mcp-driver: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

struct Server {
  bool blocking = false;
  pid_t pid = -1;
  int in = -1;   // the server's standard input
  int out = -1;  // the server's standard output
  std::string pending;
};

Server start(char** argv, bool blocking) {
  int to_server[2];
  int from_server[2];
  if (pipe(to_server) != 0 || pipe(from_server) != 0) {
    die("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_server[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_server[1], 1);
  for (const int fd : {to_server[0], to_server[1], from_server[0], from_server[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  Server server;
  server.blocking = blocking;
  if ((errno = posix_spawnp(&server.pid, argv[0], &actions, nullptr, argv, environ)) != 0) {
    die(std::string("starting ") + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(to_server[0]);
  close(from_server[1]);
  server.in = to_server[1];
  server.out = from_server[0];
  if (!blocking && fcntl(server.out, F_SETFL, O_NONBLOCK) != 0) {
    die("fcntl");
  }
  return server;
}

void send(const Server& server, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(server.in, line.data() + done, line.size() - done);
    if (n < 0) {
      die("writing a request");
    }
    done += static_cast<std::size_t>(n);
  }
}

// Reads lines until one carries `"id":ID`; returns its length.
std::size_t await_reply(Server& server, long id) {
  const std::string key = "\"id\":" + std::to_string(id);
  for (;;) {
    std::size_t feed;
    while ((feed = server.pending.find('\n')) != std::string::npos) {
      const std::string line = server.pending.substr(0, feed);
      server.pending.erase(0, feed + 1);
      const std::size_t at = line.find(key);
      if (at != std::string::npos) {
        const char after = at + key.size() < line.size() ? line[at + key.size()] : '\0';
        if (after == ',' || after == '}') {
          return line.size();
        }
      }
    }
    char buffer[65536];
    ssize_t n = read(server.out, buffer, sizeof buffer);
    while (n < 0 && errno == EAGAIN && !server.blocking) {
      n = read(server.out, buffer, sizeof buffer);
    }
    if (n <= 0) {
      errno = n == 0 ? EPIPE : errno;
      die("reading reply " + std::to_string(id));
    }
    server.pending.append(buffer, static_cast<std::size_t>(n));
  }
}

// Request `id`; `meta` is the _meta member of its params (the version it
// names, under a version without handshake), or empty.
std::string request(long id, const std::string& tool, const std::string& meta) {
  if (tool == "-") {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list")" +
           (meta.empty() ? "" : R"(,"params":{)" + meta + "}") + "}\n";
  }
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":{})" +
         (meta.empty() ? "" : "," + meta) + "}}\n";
}

using Clock = std::chrono::steady_clock;

double median_ms(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Milliseconds that `step` took.
template <typename Step>
double timed_ms(Step step) {
  const auto start = Clock::now();
  step();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  bool blocking = false;
  bool probe = false;
  std::string protocol = "2024-11-05";
  for (; argc > 1 && std::strncmp(argv[1], "--", 2) == 0 && argv[1][2] != '\0'; --argc, ++argv) {
    if (std::strcmp(argv[1], "--blocking") == 0) {
      blocking = true;
    } else if (std::strcmp(argv[1], "--probe") == 0) {
      probe = true;
    } else if (std::strcmp(argv[1], "--protocol") == 0 && argc > 2) {
      protocol = argv[2];
      --argc;
      ++argv;
    } else {
      break;
    }
  }
  if (argc < 6 || std::strcmp(argv[4], "--") != 0) {
    std::fprintf(stderr,
                 "usage: mcp-driver [--blocking | --probe] [--protocol VERSION] NAME REQUESTS "
                 "TOOL -- COMMAND [ARGS...]\n");
    return 2;
  }
  const std::string name = argv[1];
  const long requests = std::atol(argv[2]);
  const std::string tool = argv[3];
  // While a call runs its probe, a polling driver would hold a processor
  // that the probe's threads could use.
  Server server = start(argv + 5, blocking || probe);

  std::string meta;
  if (protocol >= "2026-07-28") {
    meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" + protocol +
           R"(","io.modelcontextprotocol/clientCapabilities":{},)"
           R"("io.modelcontextprotocol/clientInfo":{"name":"mcp-driver","version":"1.0.0"}})";
  } else {
    send(server, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                     protocol +
                     R"(","capabilities":{},"clientInfo":{"name":"mcp-driver","version":"1.0.0"}}})"
                     "\n");
    await_reply(server, 1);
    send(server, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                 "\n");
  }
  long id = 1000000;
  for (int i = 0; i < 200; ++i) {
    send(server, request(++id, tool, meta));
    await_reply(server, id);
  }
  std::size_t reply_bytes = 0;
  double seconds = 0;
  std::vector<double> calls;
  std::vector<double> probes;
  if (probe) {
    while (static_cast<long>(calls.size()) < requests) {
      for (int i = 0; i < 10; ++i) {
        calls.push_back(timed_ms([&] {
          send(server, request(++id, tool, meta));
          reply_bytes = await_reply(server, id);
        }));
        seconds += calls.back() / 1000;
      }
      for (int i = 0; i < 10; ++i) {
        probes.push_back(timed_ms([] { (void)host_inspect::scan_listening_ports(); }));
      }
    }
  } else {
    seconds = timed_ms([&] {
                for (long i = 0; i < requests; ++i) {
                  send(server, request(++id, tool, meta));
                  reply_bytes = await_reply(server, id);
                }
              }) /
              1000;
  }

  close(server.in);
  int status = 0;
  rusage usage{};
  if (wait4(server.pid, &status, 0, &usage) < 0) {
    die("waiting for the server");
  }
  const long done = probe ? static_cast<long>(calls.size()) : requests;
  // The server's own processor time per request (user and system, warm-up
  // included), apart from the pipe's and the driver's.
  const double cpu_us = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                        usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  std::printf(
      "{\"name\":\"%s\",\"requests\":%ld,\"seconds\":%.6f,\"per_second\":%.1f,"
      "\"mean_ms\":%.5f,\"reply_bytes\":%zu,\"peak_rss_kb\":%ld,\"server_cpu_us\":%.2f",
      name.c_str(), done, seconds, done / seconds, seconds * 1000 / done, reply_bytes,
      usage.ru_maxrss, cpu_us / static_cast<double>(done + 200));
  if (probe) {
    double probe_total = 0;
    for (const double ms : probes) {
      probe_total += ms;
    }
    std::printf(",\"median_ms\":%.5f,\"probe_mean_ms\":%.5f,\"probe_median_ms\":%.5f",
                median_ms(calls), probe_total / probes.size(), median_ms(probes));
  }
  std::printf("}\n");
  return 0;
}
