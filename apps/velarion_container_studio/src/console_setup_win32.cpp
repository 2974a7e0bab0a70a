// The Windows console is set up before main runs, so that nothing the
// program writes (help, usage errors, reports) goes out in text mode.
#include "host_inspect/console.hpp"

namespace {

[[maybe_unused]] const bool g_console_prepared = [] {
  host_inspect::prepare_console();
  return true;
}();

}  // namespace
