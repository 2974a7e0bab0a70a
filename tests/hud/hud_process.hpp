// The built program serving the Web HUD in the background, and a raw TCP
// client that speaks to it byte for byte.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hud_test {

// A running `velarion-container`, its standard output and error going to files.
struct HudProcess {
  pid_t pid = -1;
  std::uint16_t port = 0;  // from its announcement line; 0 when it never announced
  std::filesystem::path dir;

  HudProcess() = default;
  HudProcess(const HudProcess&) = delete;
  HudProcess& operator=(const HudProcess&) = delete;
  // Kills and reaps the process if it still runs, and removes its files.
  ~HudProcess();

  std::string out() const;
  std::string err() const;
  // Whether the process still runs (a sanitizer report would have ended it).
  bool running() const;
};

// Starts the program with `args` and the environment changes in `env` (a
// value sets, nullopt removes; colour switches are cleared), and waits until
// it announces its address or ends.
std::unique_ptr<HudProcess> start_hud(const std::vector<std::string>& args,
                                      const std::map<std::string, std::optional<std::string>>& env);

// The same with `program` (a copy of the program, or a command that ends by
// executing one) in place of the built program, waiting for the announcement
// at most `wait` (0: not at all).
std::unique_ptr<HudProcess> start_program(
    const std::string& program, const std::vector<std::string>& args,
    const std::map<std::string, std::optional<std::string>>& env,
    std::chrono::seconds wait = std::chrono::seconds(30));

// Connects to 127.0.0.1:`port`, sends `pieces` one by one with `pause`
// between them, and reads until the server closes (at most `limit`).
std::string exchange(std::uint16_t port, const std::vector<std::string>& pieces,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                     std::chrono::seconds limit = std::chrono::seconds(30));

// A reply split into its status line, header lines and body; `complete` when
// the body has exactly the bytes its Content-Length names.
struct HttpReply {
  std::string status_line;
  std::vector<std::string> headers;
  std::string body;
  bool complete = false;
};
HttpReply parse_reply(const std::string& bytes);

// A GET or POST of `path` with Content-Length, and its reply.
HttpReply get(std::uint16_t port, const std::string& path);
HttpReply post(std::uint16_t port, const std::string& path, const std::string& body,
               const std::string& extra_headers = "");

// The six fixed headers and the two that forbid framing, which every reply
// carries in order, for a body of `length` bytes.
std::vector<std::string> fixed_headers(const std::string& content_type, std::size_t length,
                                       std::uint16_t port);

}  // namespace hud_test
