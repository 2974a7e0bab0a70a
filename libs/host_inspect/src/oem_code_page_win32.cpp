#include "oem_code_page.hpp"
#include "platform_win32.hpp"

namespace host_inspect {

std::string decode_oem_code_page(std::string_view bytes) {
  return utf8_from_wide(wide_from_code_page(::GetOEMCP(), bytes));
}

}  // namespace host_inspect
