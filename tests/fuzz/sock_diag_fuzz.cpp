// The bytes of one netlink sock_diag reply, as the socket table reads them
// after each recv, and the addresses of the listeners it yields.
#include "fuzz_support.hpp"
#include "sockets/socket_table_linux.hpp"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<host_inspect::RawListener> listeners;
  const auto parsed =
      host_inspect::parse_sock_diag_reply({reinterpret_cast<const char*>(data), size}, listeners);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message.empty());
  }
  for (const auto& listener : listeners) {
    const std::string address = host_inspect::format_local_address(listener);
    FUZZ_CHECK(address.ends_with(":" + std::to_string(listener.port)));
  }
  return 0;
}
