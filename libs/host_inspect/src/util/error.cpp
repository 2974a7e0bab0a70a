#include "host_inspect/error.hpp"

#include <cstring>

namespace host_inspect {

std::string system_message(int error_number) { return std::strerror(error_number); }

tl::unexpected<Error> fail_call(std::string_view call, int error_number) {
  std::string message(call);
  message += " failed: ";
  message += system_message(error_number);
  return fail(std::move(message));
}

}  // namespace host_inspect
