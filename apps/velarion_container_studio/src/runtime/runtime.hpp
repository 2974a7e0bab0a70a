// The asynchronous runtime of the servers (the Web HUD, `metrics --listen`):
// one io_context and its worker threads, one per processor the process may
// use (host_inspect::usable_cpus, not the machine's count). Only the commands
// that serve build it; console commands and the MCP loop run on the main
// thread and do not pay for it.
#pragma once

#include "host_inspect/error.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace studio {

struct Runtime {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;

  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Tasks still pending are abandoned, not awaited; the workers are joined.
  ~Runtime();
};

// Builds the io_context and starts its workers; the error says what could not
// be had (the io_context's system resources, or a thread).
[[nodiscard]] host_inspect::Result<std::unique_ptr<Runtime>> build_runtime();

// Makes a write to a pipe or socket whose reader is gone fail with an error
// (EPIPE) instead of ending the process: a server whose output is piped into
// `head`, or whose log reader went away, goes on serving. Nothing to do on
// Windows, where such a write only fails.
void ignore_broken_pipes();

// Has the workers share a few of the C library's memory arenas instead of
// one each, where the library makes one per thread: a worker frees what
// another allocated all the time, and with an arena each the server's
// memory grows with fragmentation for minutes under load.
void share_allocator_arenas();

// Hands the allocator's free memory back to the system. The allocator keeps
// what threads freed for its next requests; after a burst of threads (the
// waiters of a hanging container client, some 180) it would otherwise keep
// their memory for good. Nothing to do on Windows.
void return_free_memory();

}  // namespace studio
