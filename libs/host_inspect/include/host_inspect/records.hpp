// The records every probe hands to the front ends. Fields are declared in the
// order their JSON forms (json.hpp) write them, and a JSON form writes every
// field it has, an unknown one (an empty std::optional) as null. Not part of
// any JSON form: PortHolder's start_time, unseen and container_id,
// LingeringSocket's probe, KillResult::ended (`kill --json` adds it),
// PortReport's reserved, container_inside and unreadable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host_inspect {

// One listening TCP socket and the process that owns it.
struct ListeningPort {
  std::string protocol;    // always "TCP"
  std::string local_addr;  // "0.0.0.0:135", "[::1]:3000", "[fe80::1%12]:80"
  std::uint16_t port = 0;
  std::string state;         // always "LISTENING"
  std::uint32_t pid = 0;     // 0 when the owner cannot be told
  std::string process_name;  // image name, "Unknown" when the owner cannot be told

  friend bool operator==(const ListeningPort&, const ListeningPort&) = default;
};

// One running container, its columns exactly as the container client printed them.
struct ContainerSummary {
  std::string id;
  std::string image;
  std::string name;
  std::string status;
  std::string ports;

  friend bool operator==(const ContainerSummary&, const ContainerSummary&) = default;
};

// All ports and containers at one moment.
struct TelemetrySnapshot {
  std::uint64_t active_ports_count = 0;
  std::vector<ListeningPort> listening_ports;
  std::uint64_t containers_count = 0;
  std::vector<ContainerSummary> containers;
  bool docker_available = false;

  friend bool operator==(const TelemetrySnapshot&, const TelemetrySnapshot&) = default;
};

// One process that a kill ended, and how.
struct EndedProcess {
  std::uint32_t pid = 0;
  std::string process_name;  // as it was read while the process ran
  // "killed" (the signal or the termination tool ended it), "exited" (it
  // had ended by itself before the signal could reach it) or
  // "container_stopped" (it ended with the container that was stopped).
  std::string how;

  friend bool operator==(const EndedProcess&, const EndedProcess&) = default;
};

// The outcome of terminating the process that holds a port.
struct KillResult {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string process_name;
  bool success = false;
  std::string message;
  // Every process this kill ended, by PID.
  std::vector<EndedProcess> ended = {};

  friend bool operator==(const KillResult&, const KillResult&) = default;
};

// Why a listening socket has no holder that can be named (a PID 0 holder).
enum class Unseen {
  hidden,          // its process is hidden from this user (another user's)
  between_owners,  // no process holds it now (closing, or being passed between processes),
                   // as this program, which may read every process, found
  not_found,       // this user's own socket, and no process this user may read holds it
};

// One process that holds a listening socket of a port (children that
// inherited the socket hold it too).
struct PortHolder {
  std::uint32_t pid = 0;                 // 0: no process can be named (see `unseen`)
  std::string process_name = "Unknown";  // image name, "Unknown" when it cannot be told
  // The process's user (its real user); for PID 0 the socket's owning user,
  // where the system says.
  std::optional<std::uint32_t> uid;
  std::string user;          // that user's name; empty when it cannot be read
  std::string command_line;  // arguments joined by spaces (Linux); may be empty
  // When the process started, in the system's own units (clock ticks since
  // boot on Linux, 100 ns units since 1601 on Windows); 0 when unknown.
  // Not part of the JSON form.
  std::uint64_t start_time = 0;
  // For PID 0: why no process is named. Not part of the JSON form.
  Unseen unseen = Unseen::hidden;
  // The container whose cgroup the process runs in (its full ID); empty when
  // none. Not part of the JSON form.
  std::string container_id = {};

  friend bool operator==(const PortHolder&, const PortHolder&) = default;
};

// What binding a new socket to a lingering socket's address found, tried
// with and without SO_REUSEADDR (and closed again, never listening).
enum class BindProbe {
  not_tried,   // the system cannot be asked here, or the probe failed for another reason
  any_server,  // a socket without SO_REUSEADDR could bind
  with_reuse,  // only a socket with SO_REUSEADDR could bind
  no_server,   // neither could bind
};

// A socket of a port that is not listening but keeps a new server from
// binding the port: a closed connection in TIME_WAIT, a socket bound and not
// listening, or a connection still open.
struct LingeringSocket {
  std::string local_addr;            // as in ListeningPort
  std::string state;                 // "TIME_WAIT", "BOUND", "ESTABLISHED", "CLOSE_WAIT", ...
  std::uint32_t seconds_left = 0;    // TIME_WAIT: until the system drops it (rounded up); 0 unknown
  std::optional<std::uint32_t> uid;  // the socket's owning user, where the system says
  // What a new socket on local_addr met when the report was made. Not part
  // of the JSON form (the report's sentence on the socket says it).
  BindProbe probe = BindProbe::not_tried;

  friend bool operator==(const LingeringSocket&, const LingeringSocket&) = default;
};

// A range of TCP ports that the system keeps from being bound, which holds a
// port nothing listens on: one of Windows's excluded port ranges.
struct ReservedPortRange {
  std::string family;  // "IPv4" or "IPv6"
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  // Marked "*" by netsh: added by an administrator or an installer; else
  // taken by Hyper-V or WinNAT.
  bool administered = false;

  friend bool operator==(const ReservedPortRange&, const ReservedPortRange&) = default;
};

// Everything known about one port at one moment.
struct PortReport {
  std::uint16_t port = 0;
  // The port's listening records in scan order (records.front() is the
  // record `find` shows); empty when nothing listens.
  std::vector<ListeningPort> records;
  // Every process holding one of those sockets: the first record's owner
  // first, then by PID; a socket no visible process holds adds a PID 0 holder.
  std::vector<PortHolder> holders;
  // The running container that publishes the port, or whose processes hold
  // it, when one does.
  std::optional<ContainerSummary> container;
  // When the container client was asked and ended at its time limit: the
  // sentence that says so (engine_silence_note: a container may then publish
  // the port unseen; engine_silence_inside_note where a holder's cgroup names
  // a container the engine did not name). Empty when it answered or was not
  // asked.
  std::string engine_silence;
  // Only when nothing listens: the port's other sockets.
  std::vector<LingeringSocket> lingering;
  // Only when nothing listens: the range the system keeps the port in.
  std::optional<ReservedPortRange> reserved;
  // The container's own processes hold the port (their cgroup names it),
  // rather than its engine publishing it.
  bool container_inside = false;
  // Processes whose descriptors cannot be read although this program may
  // read every process's (a sandbox's first process, say): one of them may
  // hold a socket that shows no holder.
  std::vector<PortHolder> unreadable = {};

  friend bool operator==(const PortReport&, const PortReport&) = default;
};

}  // namespace host_inspect
