// `tasklist /FO CSV /NH` output, any bytes, as the Windows port source reads it.
#include "fuzz_support.hpp"
#include "host_inspect/text.hpp"
#include "windows/windows_tools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = host_inspect::decode_utf8_lossy(fuzz_support::as_text(data, size));
  FUZZ_CHECK(fuzz_support::is_utf8(text));
  for (const auto& [pid, name] : host_inspect::parse_task_list(text)) {
    // Names end up in table rows and on the terminal.
    FUZZ_CHECK(fuzz_support::is_printable_utf8(name));
  }
  return 0;
}
