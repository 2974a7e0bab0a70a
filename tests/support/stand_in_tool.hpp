// What the stand-in tool program does differently per platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace stand_in {

// The arguments after the program's own name, as UTF-8.
std::vector<std::string> arguments(int argc, char** argv);

// The file this program runs from (the stand-in's copy, not the original).
std::filesystem::path own_path();

// Standard input and output carry bytes unchanged.
void use_binary_streams();

// Appends `text` to `path` in one write, so that stand-ins running at the same
// time never mix their lines.
void append_to_file(const std::filesystem::path& path, std::string_view text);

// Forcibly ends the process `pid`; false when there is none to end.
bool terminate_pid(std::uint32_t pid);

// Whether a process with PID `pid` is running.
bool pid_running(std::uint32_t pid);

// Starts the program at `path` and does not wait for it (nor let it inherit
// this one's standard streams); false when it cannot be started.
bool start_and_leave(const std::filesystem::path& path);

// Whether `number` is an open descriptor (POSIX) or handle (Windows) of this process.
bool handle_is_open(std::uint64_t number);

}  // namespace stand_in
