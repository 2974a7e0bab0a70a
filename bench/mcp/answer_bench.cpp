// The server's own work per request, without the pipe: each protocol
// version's answer to tools/list and to a list_ports call whose probe is a
// stand-in (nine records, as on a developer machine), timed in this process.
//
//   mcp-answer-bench [ROUNDS]   (default 200000)
//
// Prints one JSON object per version and request: the mean microseconds of
// the best of five blocks of ROUNDS answers, and the reply's size.
#include "mcp/session.hpp"
#include "mcp/tools.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using studio::mcp::ToolOutput;

host_inspect::Result<ToolOutput> nine_ports(const studio::mcp::ToolCall&) {
  std::vector<host_inspect::ListeningPort> ports;
  for (std::uint16_t i = 0; i < 9; ++i) {
    const std::uint16_t port = static_cast<std::uint16_t>(5000 + i);
    ports.push_back({"TCP", "0.0.0.0:" + std::to_string(port), port, "LISTENING",
                     static_cast<std::uint32_t>(1000 + i), "node"});
  }
  return ToolOutput{{}, host_inspect::RecordJson{{"ports", host_inspect::to_json(ports)}}, "ports"};
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::atol(argv[1]) : 200000;
  for (const std::string version : {"2024-11-05", "2025-06-18", "2025-11-25", "2026-07-28"}) {
    // 2026-07-28 has no handshake: each request names its version.
    const bool per_request = version == "2026-07-28";
    const std::string params =
        per_request ? R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                      R"("io.modelcontextprotocol/clientCapabilities":{}})"
                    : "";
    for (const std::string& request :
         {R"({"jsonrpc":"2.0","id":12345,"method":"tools/list","params":{)" + params + "}}",
          R"({"jsonrpc":"2.0","id":12345,"method":"tools/call","params":{"name":"list_ports",)"
          R"("arguments":{})" +
              (per_request ? "," + params : "") + "}}"}) {
      studio::mcp::ServerOptions options;
      options.run = nine_ports;
      studio::mcp::Session session(options);
      if (!per_request) {
        (void)studio::mcp::answer_line(
            session,
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                version + "\"}}");
      }
      double best = 1e300;
      std::size_t bytes = 0;
      for (int block = 0; block < 5; ++block) {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < rounds; ++i) {
          bytes = studio::mcp::answer_line(session, request)->size();
        }
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count() /
            static_cast<double>(rounds);
        best = std::min(best, us);
      }
      std::printf("{\"version\":\"%s\",\"request\":\"%s\",\"mean_us\":%.3f,\"reply_bytes\":%zu}\n",
                  version.c_str(),
                  request.find("tools/list") != std::string::npos
                      ? "tools/list"
                      : "tools/call list_ports (stand-in probe)",
                  best, bytes);
    }
  }
  return 0;
}
