// Errors as values: every fallible operation returns Result<T>, whose error
// carries a message that the front ends show unchanged.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace host_inspect {

// A human-readable message, shown as it stands by whichever front end reports it.
struct Error {
  std::string message;
};

template <typename T>
using Result = tl::expected<T, Error>;

// The error side of a Result, from a message.
inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error{std::move(message)});
}

// The system's text for an error number (errno), such as "No such file or directory".
std::string system_message(int error_number);

// The error of a failed system call: "`call` failed: <the system's text>".
tl::unexpected<Error> fail_call(std::string_view call, int error_number);

// Windows only: the system's text for an error code of GetLastError(), such as
// "Access is denied.", without the line break the system ends it with.
std::string windows_error_message(std::uint32_t code);

// Windows only: "`call` failed: <the system's text for `code`>".
tl::unexpected<Error> fail_windows_call(std::string_view call, std::uint32_t code);

}  // namespace host_inspect

// Propagate the error of a Result expression, or bind its value.
#define HI_CONCAT_INNER(a, b) a##b
#define HI_CONCAT(a, b) HI_CONCAT_INNER(a, b)
#define TRY_ASSIGN(var, expr)                                        \
  auto HI_CONCAT(try_result_, __LINE__) = (expr);                    \
  if (!HI_CONCAT(try_result_, __LINE__)) {                           \
    return tl::unexpected(HI_CONCAT(try_result_, __LINE__).error()); \
  }                                                                  \
  var = std::move(*HI_CONCAT(try_result_, __LINE__))

// Propagate the error of a Result expression whose value is not needed.
#define TRY(expr)                                                      \
  do {                                                                 \
    auto HI_CONCAT(try_result_, __LINE__) = (expr);                    \
    if (!HI_CONCAT(try_result_, __LINE__)) {                           \
      return tl::unexpected(HI_CONCAT(try_result_, __LINE__).error()); \
    }                                                                  \
  } while (false)
