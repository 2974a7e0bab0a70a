// The console's OEM code page, in which Windows's console tools write when
// they do not write UTF-8 (850 in Western Europe, 866 in Russia, 932 in Japan).
#pragma once

#include <string>
#include <string_view>

namespace host_inspect {

// `bytes` read in the OEM code page, as UTF-8. Where there is no such code
// page (POSIX), the bytes are read as UTF-8 with U+FFFD for what is invalid.
std::string decode_oem_code_page(std::string_view bytes);

}  // namespace host_inspect
