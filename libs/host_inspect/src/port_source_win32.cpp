#include "port_source.hpp"
#include "windows_tools.hpp"

namespace host_inspect {

Result<std::vector<ListeningPort>> read_listening_sockets(std::optional<std::uint16_t>) {
  return read_sockets_with_windows_tools();
}

}  // namespace host_inspect
