// /proc/net/tcp, /proc/net/tcp6 and /proc/net/if_inet6 text, the fallback
// socket table. The first byte picks the family the text is read as; the
// same text is read as interface addresses too, which then give link-local
// listeners their zones, and every listener's address is written out.
#include "fuzz_support.hpp"
#include "sockets/socket_table_linux.hpp"

#include <sys/socket.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const int family = (data[0] & 1U) != 0 ? AF_INET6 : AF_INET;
  const std::string_view text = fuzz_support::as_text(data + 1, size - 1);
  auto listeners = host_inspect::parse_proc_net_tcp(text, family);
  const auto interfaces = host_inspect::parse_if_inet6(text);
  for (const auto& entry : interfaces) {
    FUZZ_CHECK(entry.ifindex != 0);
  }
  host_inspect::add_link_local_zones(listeners, interfaces);
  for (const auto& listener : listeners) {
    FUZZ_CHECK(listener.family == family);
    const std::string address = host_inspect::format_local_address(listener);
    FUZZ_CHECK(address.ends_with(":" + std::to_string(listener.port)));
  }
  return 0;
}
