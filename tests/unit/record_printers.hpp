// How the records print in a failed expectation, for every unit test that
// compares them.
#pragma once

#include "host_inspect/records.hpp"

#include <ostream>

namespace host_inspect {

inline void PrintTo(const ListeningPort& p, std::ostream* os) {
  *os << "{" << p.protocol << " " << p.local_addr << " " << p.port << " " << p.state << " " << p.pid
      << " " << p.process_name << "}";
}

inline void PrintTo(const ContainerSummary& c, std::ostream* os) {
  *os << "{" << c.id << " | " << c.image << " | " << c.name << " | " << c.status << " | " << c.ports
      << "}";
}

}  // namespace host_inspect
