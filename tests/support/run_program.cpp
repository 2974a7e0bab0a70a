#include "run_program.hpp"

namespace test_support {

std::string program_path() { return VC_PROGRAM; }

ProgramRun run_studio(const std::vector<std::string>& args, RunOptions options) {
  for (const char* name : {"NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"}) {
    options.env.try_emplace(name, std::nullopt);
  }
  return run_program(program_path(), args, options);
}

}  // namespace test_support
