// How one run of the program ends: its exit status and the text still to be
// written on each standard stream.
#pragma once

#include <string>

namespace studio {

struct Outcome {
  int status = 0;
  std::string out;  // for standard output, written first
  std::string err;  // for standard error
};

// Exit statuses besides 0: a failed subcommand, a command line outside the
// grammar, and a runtime that could not be built.
inline constexpr int k_status_failed = 1;
inline constexpr int k_status_usage = 2;
inline constexpr int k_status_runtime = 3;

}  // namespace studio
