// The help screens, usage lines and version text, written from the grammar's
// table.
#pragma once

#include "cli/grammar.hpp"

#include <string>
#include <string_view>

namespace studio {

// The program's name where the command line gives none.
inline constexpr std::string_view k_command_name = "velarion-container";

// "velarion-container 1.0.0" and a line feed.
std::string version_text();

// The version alone, "1.0.0".
std::string_view version_number();

// The root's description: the short one of -h, or the long one of --help.
std::string_view root_description(bool long_form);

// The description of `help` itself, as the root's help lists it.
std::string_view help_command_description();

// The root's help: the short form for -h, the long one for --help and `help`.
std::string root_help(std::string_view program, bool long_form);

// The help of one subcommand: its description, usage, arguments and options.
std::string command_help(std::string_view program, const CommandSpec& command);

// The help of `help` itself (`help help`).
std::string help_command_help(std::string_view program);

// The usage lines of the root, of `help` and of one subcommand, naming the
// program as `program`.
std::string root_usage(std::string_view program);
std::string help_command_usage(std::string_view program);
std::string command_usage(std::string_view program, const CommandSpec& command);

}  // namespace studio
