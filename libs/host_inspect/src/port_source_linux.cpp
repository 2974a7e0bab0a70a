#include "port_source.hpp"

namespace host_inspect {

// Placeholder until the netlink source lands.
Result<std::vector<ListeningPort>> read_listening_sockets(std::optional<std::uint16_t>) {
  return std::vector<ListeningPort>{};
}

}  // namespace host_inspect
