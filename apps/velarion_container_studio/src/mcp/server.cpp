#include "mcp/server.hpp"

#include "mcp/jsonrpc.hpp"
#include "mcp/stdio.hpp"

#include <string>

namespace studio::mcp {

host_inspect::Result<void> serve_lines(LineReader::Read read, const WriteReply& write,
                                       ServerOptions options) {
  Session session(options);
  JobLoop loop(write);
  LineReader reader(std::move(read));
  std::optional<std::string> read_failure;
  for (;;) {
    auto line = reader.next_line();
    if (!line) {
      read_failure = "Stdin read error: " + line.error().message;
      break;
    }
    if (!*line) {
      break;
    }
    // The line's ending was ASCII, so checking what is left suffices.
    if (!valid_utf8(**line)) {
      read_failure = "Stdin read error: stream did not contain valid UTF-8";
      break;
    }
    Plan plan = session.plan(**line);
    if (plan.cancel) {
      loop.cancel(*plan.cancel);
    }
    if (plan.reply || plan.work) {
      loop.submit(std::move(plan));
    }
    if (loop.write_failed()) {
      break;
    }
  }
  // At the end of input, a 2024-11-05 connection gets every reply it asked
  // for, in order, as a pipe of requests expects; a client of a newer
  // version closes the server's input to shut it down, and is not kept
  // waiting for the tools still running.
  if (session.version() == ProtocolVersion::v2024_11_05) {
    loop.drain();
  }
  loop.stop();
  if (auto failed = loop.write_error()) {
    return host_inspect::fail("Stdout write error: " + failed->message);
  }
  if (read_failure) {
    return host_inspect::fail(*read_failure);
  }
  return {};
}

host_inspect::Result<void> run_mcp_server(ServerOptions options) {
  prepare_stdio();
  return serve_lines(read_stdin, write_stdout, options);
}

}  // namespace studio::mcp
