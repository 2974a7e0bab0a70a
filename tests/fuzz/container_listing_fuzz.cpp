// `docker ps --format …` output, any bytes, as the container client reads
// it, then the `containers` report and the records' JSON.
#include "fuzz_support.hpp"
#include "host_inspect/containers.hpp"
#include "host_inspect/json.hpp"
#include "host_inspect/text.hpp"
#include "report/console_report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = host_inspect::decode_utf8_lossy(fuzz_support::as_text(data, size));
  const auto containers = host_inspect::parse_container_listing(text);
  for (const auto& container : containers) {
    for (const std::string* field :
         {&container.id, &container.image, &container.name, &container.status, &container.ports}) {
      FUZZ_CHECK(field->find_first_of("\t\n") == std::string::npos);
    }
  }
  const bool colour = size > 0 && (data[0] & 1U) != 0;
  FUZZ_CHECK(fuzz_support::is_utf8(studio::format_containers_report(containers, colour)));
  (void)host_inspect::compact_json(containers);
  return 0;
}
