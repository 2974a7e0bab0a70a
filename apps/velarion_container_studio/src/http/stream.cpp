#include "http/stream.hpp"

#include "host_inspect/process.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace studio::http {

namespace {

using asio::ip::tcp;

constexpr auto k_use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// What a producer may have queued before send() waits for the client.
constexpr std::size_t k_queue_limit = std::size_t{1} << 20;

std::atomic<int> g_open_streams{0};

bool would_block(const asio::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

}  // namespace

// What the producer's thread and the connection share. The connection's
// side runs on one strand: its loop, the watch on the client, and the wake-ups.
struct StreamState {
  explicit StreamState(const asio::strand<asio::any_io_executor>& on) : strand(on), wake(on) {}

  // Under `mutex`:
  std::mutex mutex;
  std::condition_variable taken;  // the queue was taken, or the stream is over
  std::string queued;
  bool over = false;                // the client went or the writing failed
  bool producer_done = false;       // the producer returned
  host_inspect::CancelFlag cancel;  // set when the stream is over

  // On the strand:
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer wake;  // the loop waits on it; a wake-up cancels the wait
  bool woken = false;       // a wake-up came while the loop was not waiting
  bool watching = false;    // the watch on the client runs
};

namespace {

// Wakes the connection's loop; from any thread.
void wake_up(const std::shared_ptr<StreamState>& state) {
  asio::post(state->strand, [state] {
    state->woken = true;
    state->wake.cancel();
  });
}

// The stream is over: sends fail from now on, and the producer's cancel
// flag ends what it waits for (an engine request, a child process).
void end_stream(StreamState& state) {
  {
    const std::lock_guard lock(state.mutex);
    state.over = true;
  }
  state.cancel.requested.store(true);
  state.taken.notify_all();
}

// On the strand: until the next wake-up.
asio::awaitable<void> wait_for_wake(StreamState& state) {
  if (!state.woken) {
    state.wake.expires_at(asio::steady_timer::time_point::max());
    (void)co_await state.wake.async_wait(k_use_tuple);
  }
  state.woken = false;
}

// Writes all of `bytes`; false when the connection broke or a write made
// no progress for the limit.
asio::awaitable<bool> write_all(tcp::socket& socket, std::string_view bytes,
                                const StreamServer& server) {
  for (;;) {
    asio::error_code error;
    while (!bytes.empty()) {
      const std::size_t count = socket.write_some(asio::buffer(bytes), error);
      if (would_block(error)) {
        break;
      }
      if (error || count == 0) {
        co_return false;
      }
      bytes.remove_prefix(count);
    }
    if (bytes.empty()) {
      co_return true;
    }
    const ScopedDeadline deadline(server.deadlines, socket.native_handle(), server.write_limit,
                                  DeadlineEnds::connection);
    const auto [waited] = co_await socket.async_wait(tcp::socket::wait_write, k_use_tuple);
    if (waited) {
      co_return false;
    }
  }
}

// Watches the client's end: what it sends after its request is dropped;
// once it closes (or the connection breaks, or is shut at the end) the
// stream is over.
asio::awaitable<void> watch_client(tcp::socket& socket, std::shared_ptr<StreamState> state) {
  std::array<char, 1024> dropped{};
  for (;;) {
    const auto [error] = co_await socket.async_wait(tcp::socket::wait_read, k_use_tuple);
    if (error) {
      break;
    }
    asio::error_code read_error;
    const std::size_t count = socket.read_some(asio::buffer(dropped), read_error);
    if (would_block(read_error)) {
      continue;
    }
    if (read_error || count == 0) {
      break;
    }
  }
  end_stream(*state);
  state->watching = false;
  state->woken = true;
  state->wake.cancel();
}

// On the strand: the head and the producer's bytes as they come, then the
// end, waiting for the producer and the watch.
asio::awaitable<void> run_stream(tcp::socket& socket, StreamProducer producer,
                                 const StreamServer& server, std::shared_ptr<StreamState> state) {
  const bool started = run_on_probe_thread(server.threads, [state, producer = std::move(producer)] {
    {
      const host_inspect::CancelScope scope(state->cancel);
      try {
        producer(StreamSink(state));
      } catch (...) {
        // The stream ends here.
      }
    }
    {
      const std::lock_guard lock(state->mutex);
      state->producer_done = true;
    }
    wake_up(state);
  });
  if (!started) {
    const std::lock_guard lock(state->mutex);
    state->producer_done = true;
  }
  state->watching = true;
  asio::co_spawn(state->strand, watch_client(socket, state), asio::detached);
  try {
    for (;;) {
      std::string batch;
      bool finished = false;
      {
        const std::lock_guard lock(state->mutex);
        batch.swap(state->queued);
        finished = state->over || (state->producer_done && batch.empty());
      }
      state->taken.notify_all();
      if (finished) {
        break;
      }
      if (batch.empty()) {
        co_await wait_for_wake(*state);
      } else if (!co_await write_all(socket, batch, server)) {
        break;
      }
    }
  } catch (...) {
    // The stream ends; the watch and the producer are waited for below all the same.
  }
  end_stream(*state);
  // Ends the watch's wait, on every platform.
  asio::error_code ignored;
  socket.cancel(ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  for (;;) {
    bool producer_done = false;
    {
      const std::lock_guard lock(state->mutex);
      producer_done = state->producer_done;
    }
    if (producer_done && !state->watching) {
      break;
    }
    co_await wait_for_wake(*state);
  }
}

// Counts a stream for its life.
class StreamCount {
 public:
  StreamCount() : m_admitted(g_open_streams.fetch_add(1) < k_stream_limit) {}
  ~StreamCount() { g_open_streams.fetch_sub(1); }
  StreamCount(const StreamCount&) = delete;
  StreamCount& operator=(const StreamCount&) = delete;
  bool admitted() const { return m_admitted; }

 private:
  bool m_admitted;
};

}  // namespace

bool StreamSink::send(std::string_view bytes) const {
  std::unique_lock lock(m_state->mutex);
  m_state->taken.wait(lock,
                      [&] { return m_state->over || m_state->queued.size() < k_queue_limit; });
  if (m_state->over) {
    return false;
  }
  const bool was_empty = m_state->queued.empty();
  m_state->queued.append(bytes);
  lock.unlock();
  if (was_empty) {
    wake_up(m_state);
  }
  return true;
}

asio::awaitable<void> serve_stream(tcp::socket& socket, std::string head, StreamProducer producer,
                                   const StreamServer& server) {
  const StreamCount count;
  if (!count.admitted()) {
    const std::string busy = serialize_response(
        error_response("503 Service Unavailable",
                       "This server is following " + std::to_string(k_stream_limit) +
                           " streams, its most at once; close one and try again"),
        server.port, server.cross_origin);
    (void)co_await write_all(socket, busy, server);
    co_return;
  }
  const auto strand = asio::make_strand(socket.get_executor());
  auto state = std::make_shared<StreamState>(strand);
  state->queued = std::move(head);
  co_await asio::co_spawn(strand, run_stream(socket, std::move(producer), server, state),
                          asio::use_awaitable);
}

std::string server_sent_event(std::string_view name, std::string_view data) {
  std::string event;
  event.reserve(name.size() + data.size() + 16);
  if (!name.empty()) {
    event.append("event: ").append(name).append("\n");
  }
  event.append("data: ").append(data).append("\n\n");
  return event;
}

}  // namespace studio::http
