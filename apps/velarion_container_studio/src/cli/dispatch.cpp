#include "cli/dispatch.hpp"

#include "cli/completions.hpp"
#include "cli/log_follow.hpp"
#include "cli/port_wait.hpp"
#include "files/replace_file.hpp"
#include "host_inspect/containers.hpp"
#include "host_inspect/port_kill.hpp"
#include "host_inspect/port_report.hpp"
#include "host_inspect/port_scanner.hpp"
#include "http/listen_address.hpp"
#include "hud/server.hpp"
#include "mcp/server.hpp"
#include "metrics/metrics.hpp"
#include "metrics/server.hpp"
#include "report/console_report.hpp"
#include "report/container_usage.hpp"
#include "report/json_output.hpp"
#include "report/ports_wide.hpp"
#include "runtime/runtime.hpp"
#include "terminal/colour.hpp"
#include "terminal/terminal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace studio {

namespace {

using host_inspect::Result;

bool colour() { return colour_wanted(read_colour_switches()); }

Outcome report(std::string text) { return Outcome{0, std::move(text), ""}; }

Outcome failed(const host_inspect::Error& error) {
  return Outcome{k_status_failed, "", "Error: " + error.message + "\n"};
}

// The report of a probe that succeeded, or its error.
template <typename Value, typename Format>
Outcome report_or_error(const Result<Value>& result, Format format) {
  if (!result) {
    return failed(result.error());
  }
  return report(format(*result));
}

// Why `wait` ran out of time: for each port not done, in order, what it
// lacked ("Port 3000 has no listener after 30 seconds").
std::string wait_failure(const WaitCommand& command, const std::vector<PortWaited>& ports) {
  const std::string after = fmt::format("after {} second{}", command.timeout_seconds,
                                        command.timeout_seconds == 1 ? "" : "s");
  std::string message;
  for (const PortWaited& port : ports) {
    if (port.done) {
      continue;
    }
    if (!message.empty()) {
      message += "; ";
    }
    if (command.free) {
      message += fmt::format("Port {} still has a listener {}", port.port, after);
    } else if (port.holder && !port.not_ready.empty()) {
      message += fmt::format("Port {} is not ready {}: {} (PID {}) listens, but {}", port.port,
                             after, port.holder->process_name, port.holder->pid, port.not_ready);
    } else {
      message += fmt::format("Port {} has no listener {}", port.port, after);
    }
  }
  return message;
}

// `metrics --listen`: serves until the process is stopped; a bind failure is
// the command's failure.
Outcome serve_metrics(const std::string& listen) {
  const auto address = parse_listen_address(listen);
  if (!address) {  // the grammar lets none through
    return failed(host_inspect::Error{"Not an address to listen on: " + listen});
  }
  auto runtime = build_runtime();
  if (!runtime) {
    return Outcome{k_status_runtime, "",
                   "Failed building the Runtime: " + runtime.error().message + "\n"};
  }
  return failed(metrics::run_metrics_server(*address, **runtime));
}

struct Dispatcher {
  Outcome operator()(const UiCommand& ui) const {
    auto runtime = build_runtime();
    if (!runtime) {
      return Outcome{k_status_runtime, "",
                     "Failed building the Runtime: " + runtime.error().message + "\n"};
    }
    // The server prints its start-up lines itself and returns only when it cannot bind.
    const host_inspect::Error error = hud::run_hud_server(
        hud::HudOptions{.port = ui.port, .open_browser = ui.open, .read_only = ui.read_only},
        **runtime);
    return Outcome{0, "", "UI server error: " + error.message + "\n"};
  }
  Outcome operator()(const PortsCommand& command) const {
    if (command.wide) {
      return report_or_error(
          host_inspect::scan_listening_ports_with_holders(), [&](const auto& scan) {
            return command.json ? wide_ports_json(scan)
                                : format_wide_ports_report(scan, colour(), terminal_columns());
          });
    }
    return report_or_error(host_inspect::scan_listening_ports(), [&](const auto& ports) {
      return command.json ? ports_json(ports) : format_ports_report(ports, colour());
    });
  }
  Outcome operator()(const FindCommand& find) const {
    return report_or_error(host_inspect::inspect_port(find.port), [&](const auto& report) {
      return find.json ? port_report_json(report) + "\n"
                       : format_find_report(report, colour(), terminal_columns());
    });
  }
  Outcome operator()(const KillCommand& kill) const {
    return report_or_error(host_inspect::kill_port_owner(kill.port), [&](const auto& result) {
      return kill.json ? kill_json(result) : format_kill_report(result, colour());
    });
  }
  Outcome operator()(const ContainersCommand& command) const {
    auto containers = host_inspect::list_running_containers_checked();
    if (!containers && !command.json) {
      // The report's line for no containers stays, and the run fails with why.
      Outcome outcome = failed(containers.error());
      outcome.out = format_containers_report({}, colour());
      return outcome;
    }
    return report_or_error(containers, [&](const auto& listed) {
      if (command.wide) {
        const auto usage =
            host_inspect::read_container_usage(listed, host_inspect::k_cpu_second_reading);
        return command.json ? wide_containers_json(listed, usage)
                            : format_wide_containers_report(listed, usage, colour());
      }
      return command.json ? containers_json(listed) : format_containers_report(listed, colour());
    });
  }
  Outcome operator()(const LogsCommand& command) const {
    if (command.follow) {
      return follow_logs(command, colour());
    }
    return report_or_error(host_inspect::read_container_logs(command.id_or_name, command.tail),
                           [&](const auto& log_text) {
                             return command.json
                                        ? logs_json(command.id_or_name, command.tail, log_text)
                                        : format_logs_report(command.id_or_name, command.tail,
                                                             log_text, colour());
                           });
  }
  Outcome operator()(const RestartCommand& command) const {
    return report_or_error(
        host_inspect::restart_named_container(command.id_or_name), [&](const auto& message) {
          return command.json ? restart_json(message) : format_restart_report(message, colour());
        });
  }
  Outcome operator()(const WaitCommand& command) const {
    // Far beyond any wait a script means, and far from the clock's end.
    constexpr std::uint64_t k_longest_wait = std::uint64_t{1} << 30;
    const auto timeout = std::chrono::seconds(std::min(command.timeout_seconds, k_longest_wait));
    auto waited = wait_for_ports(command.ports, WaitFor{command.free, command.http_path}, timeout);
    if (!waited) {
      return failed(waited.error());
    }
    if (!waited->happened) {
      return failed(host_inspect::Error{wait_failure(command, waited->ports)});
    }
    if (command.json) {
      std::vector<WaitedPort> ports;
      for (const PortWaited& port : waited->ports) {
        ports.push_back(WaitedPort{port.port, port.holder});
      }
      return report(wait_json(ports));
    }
    std::string out;
    for (const PortWaited& port : waited->ports) {
      std::string line = fmt::format("Port {} is free", port.port);
      if (!command.free) {
        const host_inspect::ListeningPort& holder = *port.holder;
        line = fmt::format("Port {} is listening: {} (PID {}) on {}", port.port,
                           holder.process_name, holder.pid, holder.local_addr);
        if (port.http_status) {
          line += fmt::format("; GET {} answered {}", *command.http_path, *port.http_status);
        }
      }
      out += paint(colour(), k_green, line) + "\n";
    }
    return report(std::move(out));
  }
  Outcome operator()(const MetricsCommand& command) const {
    if (!command.listen.empty()) {
      return serve_metrics(command.listen);
    }
    auto text = metrics::collect_metrics_once();
    if (!text) {
      return failed(text.error());
    }
    if (command.output.empty()) {
      return report(std::move(*text));
    }
    auto written = write_output_file(command.output, *text);
    return written ? Outcome{} : failed(written.error());
  }
  // Replies are written as they are made; at the end only a failure is left.
  Outcome operator()(const McpCommand& command) const {
    mcp::ServerOptions options;
    options.read_only = command.read_only;
    auto served = mcp::run_mcp_server(options);
    return served ? Outcome{} : failed(served.error());
  }
  Outcome operator()(const CompletionsCommand& command) const {
    return report(completion_script(command.shell));
  }
};

}  // namespace

Outcome dispatch_command(const CliCommand& command) { return std::visit(Dispatcher{}, command); }

}  // namespace studio
