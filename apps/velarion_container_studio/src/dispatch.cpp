#include "dispatch.hpp"

#include "console_output.hpp"
#include "host_inspect/console.hpp"
#include "host_inspect/containers.hpp"
#include "host_inspect/port_owner.hpp"
#include "host_inspect/port_scanner.hpp"
#include "mcp/mcp_server.hpp"
#include "runtime.hpp"
#include "ui/hud_server.hpp"

#include <cstdio>

namespace studio {

namespace {

using host_inspect::Result;

bool colour() { return host_inspect::colour_wanted(host_inspect::read_colour_switches()); }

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

struct Dispatcher {
  Outcome operator()(const UiCommand& ui) const {
    auto runtime = build_runtime();
    if (!runtime) {
      return Outcome{k_status_runtime, "",
                     "Failed building the Runtime: " + runtime.error().message + "\n"};
    }
    // The server prints its start-up lines itself and returns only when it cannot bind.
    const host_inspect::Error error = ui::run_hud_server(
        ui::HudOptions{.port = ui.port, .open_browser = ui.open, .read_only = ui.read_only},
        **runtime);
    return Outcome{0, "", "UI server error: " + error.message + "\n"};
  }
  Outcome operator()(const PortsCommand&) const {
    return report_or_error(host_inspect::scan_listening_ports(), [](const auto& ports) {
      return host_inspect::format_ports_report(ports, colour());
    });
  }
  Outcome operator()(const FindCommand& find) const {
    return report_or_error(host_inspect::lookup_port_owner(find.port), [&](const auto& owner) {
      return host_inspect::format_find_report(find.port, owner, colour());
    });
  }
  Outcome operator()(const KillCommand& kill) const {
    return report_or_error(host_inspect::kill_port_owner(kill.port), [](const auto& result) {
      return host_inspect::format_kill_report(result, colour());
    });
  }
  Outcome operator()(const ContainersCommand&) const {
    return report_or_error(host_inspect::list_running_containers_checked(),
                           [](const auto& containers) {
                             return host_inspect::format_containers_report(containers, colour());
                           });
  }
  Outcome operator()(const LogsCommand& command) const {
    return report_or_error(host_inspect::read_container_logs(command.id_or_name, command.tail),
                           [&](const auto& log_text) {
                             return host_inspect::format_logs_report(
                                 command.id_or_name, command.tail, log_text, colour());
                           });
  }
  Outcome operator()(const RestartCommand& command) const {
    return report_or_error(
        host_inspect::restart_named_container(command.id_or_name),
        [](const auto& message) { return host_inspect::format_restart_report(message, colour()); });
  }
  // Replies are written as they are made; at the end only a failure is left.
  Outcome operator()(const McpCommand&) const {
    auto served = mcp::run_mcp_server();
    return served ? Outcome{} : failed(served.error());
  }
};

}  // namespace

bool write_stdout(std::string_view text) { return write_whole(stdout, text); }
bool write_stderr(std::string_view text) { return write_whole(stderr, text); }

Outcome dispatch_command(const CliCommand& command) { return std::visit(Dispatcher{}, command); }

}  // namespace studio
