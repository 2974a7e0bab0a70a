// velarion-container: builds the runtime, parses the command line, runs one
// subcommand and turns its outcome into the exit status.
#include "cli.hpp"
#include "command_line.hpp"
#include "dispatch.hpp"
#include "runtime.hpp"

#include <string>
#include <vector>

namespace {

// Exit status when the runtime cannot be built: none of 0, 1 and 2.
constexpr int k_runtime_failure_status = 3;

// Only the Web HUD hands work to the worker threads.
bool needs_workers(const studio::CliCommand& command) {
  return std::holds_alternative<studio::UiCommand>(command);
}

int run_main_task(const std::vector<std::string>& args, studio::Runtime& runtime) {
  auto parsed = studio::parse_command_line(args);
  if (auto* exit = std::get_if<studio::CliExit>(&parsed)) {
    studio::write_stdout(exit->out);
    studio::write_stderr(exit->err);
    return exit->status;
  }
  const auto& command = std::get<studio::CliCommand>(parsed);
  if (needs_workers(command)) {
    if (const auto started = studio::start_workers(runtime); !started) {
      studio::write_stderr("Failed building the Runtime: " + started.error().message + "\n");
      return k_runtime_failure_status;
    }
  }
  const auto outcome = studio::dispatch_command(command, runtime.io);
  if (!outcome) {
    studio::write_stderr("Error: " + outcome.error().message + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = studio::command_line_arguments(argc, argv);
  studio::Runtime runtime;
  const int status = run_main_task(args, runtime);
  stop_runtime(runtime);
  return status;
}
