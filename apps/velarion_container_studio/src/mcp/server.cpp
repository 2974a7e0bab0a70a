#include "mcp/server.hpp"

#include "mcp/jsonrpc.hpp"
#include "mcp/stdio.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace studio::mcp {

namespace {

// The reading side of a connection: its lines read, planned and handed to
// the loop on a thread of its own, so that a reply that cannot be written
// ends the server even while that thread waits for input.
struct Reading {
  Reading(LineReader::Read read, ServerOptions options)
      : m_reader(std::move(read)), m_session(options) {}

  LineReader m_reader;
  Session m_session;
  std::optional<std::string> m_failure;  // "Stdin read error: …"

  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_done = false;          // input ended, failed, or a write failed
  bool m_write_failed = false;  // the writer says so
};

void read_lines(Reading& reading, JobLoop& loop) {
  for (;;) {
    auto line = reading.m_reader.next_line();
    if (!line) {
      reading.m_failure = "Stdin read error: " + line.error().message;
      break;
    }
    if (!*line) {
      break;
    }
    Plan plan = (*line)->too_long ? reading.m_session.plan_too_long()
                                  : reading.m_session.plan((*line)->text);
    if (plan.cancel) {
      loop.cancel(*plan.cancel);
    }
    if (plan.reply || plan.work) {
      loop.submit(std::move(plan));
    }
    if (loop.write_failed()) {
      break;
    }
    loop.wait_for_room();
  }
  std::lock_guard lock(reading.m_mutex);
  reading.m_done = true;
  reading.m_changed.notify_all();
}

}  // namespace

host_inspect::Result<void> serve_lines(LineReader::Read read, const WriteReply& write,
                                       ServerOptions options, TryWriteReply try_write) {
  auto reading = std::make_shared<Reading>(std::move(read), options);
  auto loop = std::make_shared<JobLoop>(
      write,
      [reading] {
        std::lock_guard lock(reading->m_mutex);
        reading->m_write_failed = true;
        reading->m_changed.notify_all();
      },
      std::move(try_write));
  std::thread reader;
  try {
    reader = std::thread([reading, loop] { read_lines(*reading, *loop); });
  } catch (const std::system_error&) {
    read_lines(*reading, *loop);  // no thread to spare: read here
  }
  bool abandoned = false;
  {
    std::unique_lock lock(reading->m_mutex);
    reading->m_changed.wait(lock, [&] { return reading->m_done || reading->m_write_failed; });
    // A reader that has just read a line sees the failure itself.
    reading->m_changed.wait_for(lock, k_flush_grace, [&] { return reading->m_done; });
    abandoned = !reading->m_done;
  }
  if (abandoned) {
    // The reader waits for input that may never come: it is left to end
    // with the process, and whatever it reads now is dropped.
    loop->stop(false);
    reader.detach();
    return host_inspect::fail("Stdout write error: " + loop->write_error()->message);
  }
  if (reader.joinable()) {
    reader.join();
  }
  // At the end of input, a 2024-11-05 connection gets every reply it asked
  // for, in order, as a pipe of requests expects; a client of a newer
  // version closes the server's input to shut it down, and is not kept
  // waiting for the tools still running, nor by replies it does not read.
  const bool every_reply = reading->m_session.keeps_2024_11_05();
  if (every_reply) {
    loop->drain();
  }
  loop->stop(every_reply);
  if (auto failed = loop->write_error()) {
    return host_inspect::fail("Stdout write error: " + failed->message);
  }
  if (reading->m_failure) {
    return host_inspect::fail(*reading->m_failure);
  }
  return {};
}

host_inspect::Result<void> run_mcp_server(ServerOptions options) {
  prepare_stdio();
  return serve_lines(read_stdin, write_stdout, options, try_write_stdout);
}

}  // namespace studio::mcp
