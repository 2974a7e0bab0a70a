// velarion-container: builds the runtime, parses the command line, runs one
// subcommand and turns its outcome into the exit status.
#include "cli.hpp"
#include "command_line.hpp"
#include "dispatch.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Exit status when the runtime cannot be built: none of 0, 1 and 2.
constexpr int k_runtime_failure_status = 3;

int run_main_task(const std::vector<std::string>& args, asio::io_context& io) {
  auto parsed = studio::parse_command_line(args);
  if (auto* exit = std::get_if<studio::CliExit>(&parsed)) {
    studio::write_stdout(exit->out);
    studio::write_stderr(exit->err);
    return exit->status;
  }
  const auto outcome = studio::dispatch_command(std::get<studio::CliCommand>(parsed), io);
  if (!outcome) {
    studio::write_stderr("Error: " + outcome.error().message + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = studio::command_line_arguments(argc, argv);

  const unsigned worker_count = std::max(1U, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(worker_count));
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  try {
    workers.reserve(worker_count);
    for (unsigned i = 0; i < worker_count; ++i) {
      workers.emplace_back([&io] { io.run(); });
    }
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    io.stop();
    for (auto& worker : workers) {
      worker.join();
    }
    return k_runtime_failure_status;
  }

  const int status = run_main_task(args, io);

  // Tasks still pending are abandoned, not awaited.
  work.reset();
  io.stop();
  for (auto& worker : workers) {
    worker.join();
  }
  return status;
}
