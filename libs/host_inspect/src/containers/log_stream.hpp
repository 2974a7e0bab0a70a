// A container's log as the engine's API sends it: without a TTY, frames of
// an 8-byte header (the stream: 0 standard input, 1 standard output, 2
// standard error; three zero bytes; the payload's length, 32 bits
// big-endian) and the payload; with a TTY, the raw bytes of its terminal.
#pragma once

#include "host_inspect/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace host_inspect {

enum class LogStream : std::uint8_t { standard_output = 1, standard_error = 2 };

// Splits the body of a log reply, fed in pieces of any size, into the
// payloads of each stream, handed on as each piece of a frame arrives.
class LogStreamReader {
 public:
  using Sink = std::function<void(LogStream, std::string_view)>;

  LogStreamReader(bool multiplexed, Sink sink)
      : m_multiplexed(multiplexed), m_sink(std::move(sink)) {}

  // Fails on a frame header that names no output stream.
  Result<void> feed(std::string_view bytes);
  // The body ended: fails when it ended inside a frame's header.
  Result<void> finish() const;

 private:
  bool m_multiplexed;
  Sink m_sink;
  std::array<unsigned char, 8> m_header{};
  std::size_t m_header_filled = 0;
  std::uint32_t m_left = 0;  // payload bytes left of the current frame
  LogStream m_stream = LogStream::standard_output;
};

}  // namespace host_inspect
