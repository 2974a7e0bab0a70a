// Running a command-line tool as a child process and collecting its output.
#pragma once

#include "host_inspect/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace host_inspect {

// What a finished child left: its exit code and the raw bytes of its two
// output streams.
struct CapturedOutput {
  std::uint32_t exit_code = 0;  // on POSIX, 128 + the signal for a child killed by one
  std::string out;
  std::string err;
};

// Runs `program`, a bare tool name looked up on PATH, with `args` passed one by
// one (never through a shell), standard input empty and both outputs captured
// in full; waits for it with no time limit. A child that cannot be started
// gives the operating system's message as the error.
[[nodiscard]] Result<CapturedOutput> run_captured(std::string_view program,
                                                  std::span<const std::string> args);

}  // namespace host_inspect
