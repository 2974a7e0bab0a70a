// velarion-container: parses the command line, runs one subcommand and turns
// its outcome into the exit status.
#include "cli/arguments.hpp"
#include "cli/dispatch.hpp"
#include "cli/outcome.hpp"
#include "cli/parser.hpp"
#include "host_inspect/error.hpp"
#include "self_update/update.hpp"
#include "terminal/output.hpp"
#include "terminal/terminal.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

namespace {

// Writes what the run left for the two streams. A report that cannot be
// written fails the run, as the operation itself would have.
int finish(const studio::Outcome& outcome) {
  if (!outcome.out.empty() && !studio::write_stdout(outcome.out)) {
    const int error = errno;
    studio::write_stderr(
        "Error: cannot write to standard output: " + host_inspect::system_message(error) + "\n");
    return studio::k_status_failed;
  }
  if (!outcome.err.empty()) {
    studio::write_stderr(outcome.err);
  }
  return outcome.status;
}

int run(int argc, char** argv) {
  // On Windows, an update that a kill cut short between its two moves is
  // finished (or undone) before anything else, whatever the command.
  self_update::repair_interrupted_update();
  // Before anything is written: on Windows, binary streams and UTF-8 output.
  studio::prepare_console();
  const std::vector<std::string> args = studio::command_line_arguments(argc, argv);
  const auto parsed = studio::parse_command_line(args);
  if (const auto* exit = std::get_if<studio::Outcome>(&parsed)) {
    return finish(*exit);
  }
  return finish(studio::dispatch_command(std::get<studio::CliCommand>(parsed)));
}

// The last words of a run that an exception ended: "Error: …" as for any
// failed subcommand. Writes in pieces, as memory may be short.
int report_exception(const char* what) noexcept {
  std::fputs("Error: ", stderr);
  std::fputs(what, stderr);
  std::fputs("\n", stderr);
  std::fflush(stderr);
  return studio::k_status_failed;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return report_exception("out of memory");
  } catch (const std::exception& e) {
    return report_exception(e.what());
  } catch (...) {
    return report_exception("an unexpected failure ended the program");
  }
}
