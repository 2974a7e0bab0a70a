// `logs ID -f`: the title, then the container's last lines and every new one
// written to standard output as it arrives, until Ctrl-C (status 0) or the
// container stops.
#pragma once

#include "cli/commands.hpp"
#include "cli/outcome.hpp"

namespace studio {

Outcome follow_logs(const LogsCommand& command, bool colour);

}  // namespace studio
