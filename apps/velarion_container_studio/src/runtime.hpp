// The asynchronous runtime: one io_context and the worker threads that serve
// it, one per logical processor. The workers start only for the commands that
// hand work to them (the Web HUD); console commands and the MCP loop run on the
// main thread and do not pay for starting them.
#pragma once

#include "host_inspect/error.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace studio {

struct Runtime {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
};

// Starts one worker per logical processor; the error names why a thread could
// not be created. Starting twice changes nothing.
[[nodiscard]] host_inspect::Result<void> start_workers(Runtime& runtime);

// Stops the runtime: pending tasks are abandoned, not awaited, and the workers joined.
void stop_runtime(Runtime& runtime);

}  // namespace studio
