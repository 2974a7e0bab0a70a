// Runs the built program (or any tool) the way a user would, for end-to-end
// tests: chosen arguments and environment, both outputs and the exit status.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ProgramRun {
  int status = -1;  // exit status (on Windows the exit code); 128 + signal when killed by one
  std::string out;
  std::string err;
};

struct RunOptions {
  // Variables to set (a value) or remove (nullopt), on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;
  std::filesystem::path cwd;          // empty: this process's current directory
  std::filesystem::path stdout_file;  // not empty: standard output goes to this file, read back
  // Standard input stays open after stdin_text until standard output has
  // this many line feeds (or ends), as a client that awaits its replies.
  std::size_t stdin_open_until_lines = 0;
};

// Runs `path` with `args` (argv[0] is `path` itself) and waits for it.
ProgramRun run_program(const std::string& path, const std::vector<std::string>& args,
                       const RunOptions& options = {});

// The built velarion-container.
std::string program_path();

// Runs the built velarion-container with colour switches cleared, so output is
// plain unless a test sets them.
ProgramRun run_studio(const std::vector<std::string>& args, RunOptions options = {});

}  // namespace test_support
