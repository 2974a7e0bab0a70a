// Runs text through the MCP server's line loop in this process.
#pragma once

#include "mcp/server.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace mcp_test {

// What the loop wrote, and its failure as the program would print it
// ("Error: …\n"), empty when input simply ended.
struct Served {
  std::string out;
  std::string err;
};

// Feeds `input` to serve_lines at most `chunk` bytes per read. With
// `hold_until_lines`, the end of input is held back until that many reply
// lines have been written (at most 20 s), as a client that awaits its
// replies before it closes the server's input.
inline Served serve_text(std::string_view input, std::size_t chunk = 65536,
                         studio::mcp::ServerOptions options = {},
                         std::size_t hold_until_lines = 0) {
  std::size_t at = 0;
  Served served;
  std::mutex mutex;
  std::condition_variable written;
  const auto lines = [&] {
    return static_cast<std::size_t>(std::count(served.out.begin(), served.out.end(), '\n'));
  };
  const auto read = [&](char* buffer, std::size_t size) -> host_inspect::Result<std::size_t> {
    const std::size_t n = std::min({size, chunk, input.size() - at});
    if (n == 0 && hold_until_lines > 0) {
      std::unique_lock lock(mutex);
      written.wait_for(lock, std::chrono::seconds(20), [&] { return lines() >= hold_until_lines; });
    }
    std::memcpy(buffer, input.data() + at, n);
    at += n;
    return n;
  };
  const auto write = [&](std::string_view line) -> host_inspect::Result<void> {
    {
      std::lock_guard lock(mutex);
      served.out += line;
    }
    written.notify_all();
    return {};
  };
  if (auto result = studio::mcp::serve_lines(read, write, options); !result) {
    served.err = "Error: " + result.error().message + "\n";
  }
  return served;
}

// The reply a request for an unknown method gets.
inline std::string method_not_found(std::string_view id_json, std::string_view method) {
  return R"({"error":{"code":-32601,"message":"Method not found: )" + std::string(method) +
         R"("},"id":)" + std::string(id_json) + R"(,"jsonrpc":"2.0"})";
}

}  // namespace mcp_test
