#include "dispatch.hpp"

#include "host_inspect/console.hpp"
#include "host_inspect/containers.hpp"
#include "host_inspect/port_owner.hpp"
#include "host_inspect/port_scanner.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

namespace studio {

namespace {

using host_inspect::Result;

bool write_stream(std::FILE* stream, std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}

// A report that was produced but could not be written still fails the run.
Result<void> print_report(const std::string& report) {
  if (!write_stdout(report)) {
    return host_inspect::fail(
        fmt::format("cannot write to standard output: {}", host_inspect::system_message(errno)));
  }
  return {};
}

bool colour() { return host_inspect::colour_wanted(host_inspect::read_colour_switches()); }

Result<void> not_available(std::string_view what) {
  return host_inspect::fail(fmt::format("{} is not available yet", what));
}

struct Dispatcher {
  asio::io_context& io;

  Result<void> operator()(const UiCommand&) const { return not_available("the Web HUD"); }
  Result<void> operator()(const PortsCommand&) const {
    TRY_ASSIGN(const auto ports, host_inspect::scan_listening_ports());
    return print_report(host_inspect::format_ports_report(ports, colour()));
  }
  Result<void> operator()(const FindCommand& find) const {
    TRY_ASSIGN(const auto owner, host_inspect::lookup_port_owner(find.port));
    return print_report(host_inspect::format_find_report(find.port, owner, colour()));
  }
  Result<void> operator()(const KillCommand& kill) const {
    TRY_ASSIGN(const auto result, host_inspect::kill_port_owner(kill.port));
    return print_report(host_inspect::format_kill_report(result, colour()));
  }
  Result<void> operator()(const ContainersCommand&) const {
    return print_report(
        host_inspect::format_containers_report(host_inspect::list_running_containers(), colour()));
  }
  Result<void> operator()(const LogsCommand& command) const {
    TRY_ASSIGN(const auto log_text,
               host_inspect::read_container_logs(command.id_or_name, command.tail));
    return print_report(
        host_inspect::format_logs_report(command.id_or_name, command.tail, log_text, colour()));
  }
  Result<void> operator()(const RestartCommand& command) const {
    TRY_ASSIGN(const auto message, host_inspect::restart_named_container(command.id_or_name));
    return print_report(host_inspect::format_restart_report(message, colour()));
  }
  Result<void> operator()(const McpCommand&) const { return not_available("the MCP server"); }
};

}  // namespace

bool write_stdout(std::string_view text) { return write_stream(stdout, text); }
bool write_stderr(std::string_view text) { return write_stream(stderr, text); }

Result<void> dispatch_command(const CliCommand& command, asio::io_context& io) {
  return std::visit(Dispatcher{io}, command);
}

}  // namespace studio
