// Runs text through the MCP server's line loop in this process.
#pragma once

#include "mcp/mcp_server.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace mcp_test {

// What the loop wrote, and its failure as the program would print it
// ("Error: …\n"), empty when input simply ended.
struct Served {
  std::string out;
  std::string err;
};

// Feeds `input` to serve_lines at most `chunk` bytes per read.
inline Served serve_text(std::string_view input, std::size_t chunk = 65536) {
  std::size_t at = 0;
  Served served;
  const auto read = [&](char* buffer, std::size_t size) -> host_inspect::Result<std::size_t> {
    const std::size_t n = std::min({size, chunk, input.size() - at});
    std::memcpy(buffer, input.data() + at, n);
    at += n;
    return n;
  };
  const auto write = [&](std::string_view line) -> host_inspect::Result<void> {
    served.out += line;
    return {};
  };
  if (auto result = studio::mcp::serve_lines(read, write); !result) {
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
