// A port's holders on Windows: the PIDs of its rows in the `netstat -ano`
// table, each with the image name the scan gives it.
#include "port_source.hpp"

#include <algorithm>

namespace host_inspect {

Result<PortSockets> read_port_sockets(std::uint16_t port) {
  TRY_ASSIGN(auto records, read_listening_sockets(port));
  PortSockets out;
  for (auto& record : records) {
    if (record.port != port) {
      continue;
    }
    const bool known =
        std::any_of(out.holders.begin(), out.holders.end(),
                    [&record](const PortHolder& holder) { return holder.pid == record.pid; });
    if (!known) {
      PortHolder holder;
      holder.pid = record.pid;
      holder.process_name = record.process_name;
      out.holders.push_back(std::move(holder));
    }
    out.records.push_back(std::move(record));
  }
  std::stable_sort(out.holders.begin(), out.holders.end(),
                   [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
  return out;
}

Result<bool> port_has_listener(std::uint16_t port) {
  TRY_ASSIGN(const auto records, read_listening_sockets(port));
  return std::any_of(records.begin(), records.end(),
                     [port](const ListeningPort& record) { return record.port == port; });
}

std::vector<LingeringSocket> read_lingering_sockets(std::uint16_t) {
  // The excluded port ranges (`netsh interface ipv4 show excludedportrange`)
  // and TIME_WAIT rows belong here; they come with the netsh reader.
  return {};
}

}  // namespace host_inspect
