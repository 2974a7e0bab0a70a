#include "host_inspect/text.hpp"
#include "windows/oem_code_page.hpp"

namespace host_inspect {

std::string decode_oem_code_page(std::string_view bytes) { return decode_utf8_lossy(bytes); }

}  // namespace host_inspect
