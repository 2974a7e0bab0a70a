// HTTP/1.1 as the engine's API speaks it: the request text, and a reader of
// the reply that takes its bytes as they arrive (a length, chunks, or up to
// the end of the connection) and hands the body on piece by piece.
#pragma once

#include "host_inspect/error.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host_inspect {

// `text` with every byte but unreserved ones (letters, digits, "-._~")
// written as %XX, so that a container reference stays one path segment.
std::string percent_encoded(std::string_view text);

// The request for `method` and `target` ("/v1.41/containers/json"), with no
// body, asking the engine to close the connection after its reply.
std::string engine_request_text(std::string_view method, std::string_view target);

// The status and headers of a reply (names in lower case).
struct EngineReplyHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header called `name` (lower case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Whether the status is one of success (2xx).
inline bool is_success(const EngineReplyHead& head) {
  return head.status >= 200 && head.status <= 299;
}

// Reads one reply. feed() takes the bytes read so far, in order, and passes
// the body's bytes to `on_body` as soon as they are whole (chunk framing
// removed); done() says the reply ended. A reply without a length or chunks
// ends with the connection: call finish() then.
class EngineReplyReader {
 public:
  using BodySink = std::function<void(std::string_view)>;

  explicit EngineReplyReader(BodySink on_body) : m_on_body(std::move(on_body)) {}

  // Fails on a reply that is not HTTP/1.x or whose framing is broken.
  Result<void> feed(std::string_view bytes);
  // The connection ended: fails unless the reply was whole.
  Result<void> finish();

  bool head_done() const { return m_state != State::head; }
  bool done() const { return m_state == State::done; }
  const EngineReplyHead& head() const { return m_head; }

 private:
  enum class State { head, length, chunk_size, chunk_data, chunk_end, trailer, until_close, done };

  Result<void> parse_head(std::string_view text);

  BodySink m_on_body;
  State m_state = State::head;
  EngineReplyHead m_head;
  std::string m_pending;   // bytes of a head, chunk size or trailer line not yet whole
  std::size_t m_left = 0;  // bytes left of the body (length) or of the chunk
};

}  // namespace host_inspect
