// `netstat -ano` output, any bytes, through the Windows port source's
// parser, the shared sort and de-duplication, the `ports` report and JSON.
#include "fuzz_support.hpp"
#include "host_inspect/json.hpp"
#include "host_inspect/port_scanner.hpp"
#include "host_inspect/text.hpp"
#include "report/console_report.hpp"
#include "windows/windows_tools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const host_inspect::ProcessNameTable k_names{
      {0, "System Idle Process"}, {4, "System"}, {1284, "svchost.exe"}};
  const std::string text = host_inspect::decode_utf8_lossy(fuzz_support::as_text(data, size));
  auto ports = host_inspect::parse_netstat(text, k_names);
  for (const auto& port : ports) {
    FUZZ_CHECK(port.port != 0);
    FUZZ_CHECK(port.protocol == "TCP" && port.state == "LISTENING");
    FUZZ_CHECK(fuzz_support::is_utf8(port.local_addr));
  }
  host_inspect::sort_and_deduplicate(ports);
  for (std::size_t i = 1; i < ports.size(); ++i) {
    FUZZ_CHECK(ports[i - 1].port <= ports[i].port);
    FUZZ_CHECK(ports[i - 1].port != ports[i].port || ports[i - 1].pid != ports[i].pid);
  }
  const bool colour = size > 0 && (data[0] & 1U) != 0;
  FUZZ_CHECK(fuzz_support::is_utf8(studio::format_ports_report(ports, colour)));
  (void)host_inspect::compact_json(ports);
  return 0;
}
