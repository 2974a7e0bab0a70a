// The wide `ports` report (`ports -w`): the `ports` columns, then the
// owner's user and command line.
#pragma once

#include "host_inspect/port_scanner.hpp"

#include <cstddef>
#include <string>

namespace studio {

// The `ports` report with LOCAL ADDRESS, USER and COMMAND as its last three
// columns, each filled to its width in cells of the screen. A command line
// is cut (ending in "…") so that its row fits `columns` cells, but never to
// fewer than 8; 0 leaves it whole. Names and command lines are printable
// text already (the core makes them so).
std::string format_wide_ports_report(const host_inspect::PortsAndHolders& scan, bool colour,
                                     std::size_t columns);

// `ports -w --json`: the records as `ports --json` gives them, each with
// "user" and "command_line" added after its fields.
std::string wide_ports_json(const host_inspect::PortsAndHolders& scan);

}  // namespace studio
