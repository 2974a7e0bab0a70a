// Fetching a release: the size limits and the failure messages of a download,
// on top of the platform's HTTP client.
#pragma once

#include "host_inspect/error.hpp"
#include "http_client.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace self_update {

// Downloaded bytes in one block that grows in place (realloc), so that a
// large body is neither copied on every growth nor held twice at the peak.
struct ByteBuffer {
  struct Free {
    void operator()(char* data) const;
  };
  std::unique_ptr<char, Free> data;
  std::size_t size = 0;
  std::size_t capacity = 0;

  // Room for `capacity` bytes in all; false when memory is short.
  bool reserve(std::size_t capacity);
  // False when memory is short.
  bool append(std::string_view bytes);
  std::string_view view() const { return {data.get(), size}; }
};

// "404 Not Found": the status and its standard reason phrase, or the
// server's own phrase for a status that has none.
std::string status_text(int status, std::string_view server_reason);

// The body of a GET request for `url`, refused once it is known to be longer
// than `max_bytes`: by its Content-Length before the body is read, or as it
// arrives.
[[nodiscard]] host_inspect::Result<ByteBuffer> download_release(HttpClient& client,
                                                                const std::string& url,
                                                                std::uint64_t max_bytes);

}  // namespace self_update
