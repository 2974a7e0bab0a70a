// The command line as the parser reads it by the grammar's table: every help
// screen against its fixture, usage errors, the command each accepted form
// gives, and arguments that arrive as UTF-16 (Windows).
#include "cli/arguments.hpp"
#include "cli/parser.hpp"
#include "stand_in_tools.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace studio {
namespace {

// Fixture names are given relative to the cli directory, so "help_ui.txt" is looked up as
// "cli/help_ui.txt".
std::string read_fixture(const std::string& name) {
  // The namespace has to be spelled out here. A plain read_fixture would name this very function
  // and call itself without end.
  return test_support::read_fixture("cli/" + name);
}

// Parses `args` as given after the program's own path.
std::variant<CliCommand, Outcome> parse(std::vector<std::string> args,
                                        std::string program = "/usr/bin/velarion-container") {
  // The parser takes element 0 as the program's path, so it goes in front: {"find", "80"} becomes
  // {"/usr/bin/velarion-container", "find", "80"}. The vector is this function's own copy, which
  // leaves the rows of the case tables unchanged for the failure messages that print them
  // afterwards.
  args.insert(args.begin(), std::move(program));
  return parse_command_line(args);
}

// Builds the label that failure messages carry. The quotes make empty arguments and outer spaces
// visible: {"kill", ""} gives 'kill' '' and {"kill", " 7"} gives 'kill' ' 7'. Quotes inside an
// argument are not escaped, so the result is for reading and not for a shell. No arguments at all
// give an empty string.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    // An empty string here means that this is the first argument. Even an empty argument adds its
    // two quotes, so the test holds for each later one and no separator is lost.
    if (!out.empty()) {
      out += ' ';
    }
    out += '\'';
    out += arg;
    out += '\'';
  }
  return out;
}

// Takes the Outcome from a parse that should have ended the run with help, a version or an error.
// If a command came back instead, the failure is recorded and a default Outcome is returned, so
// the caller's own checks still run and report against it. ASSERT_TRUE could not be used, since it
// returns without a value and this function has one to return.
Outcome exit_of(const std::variant<CliCommand, Outcome>& parsed) {
  EXPECT_TRUE(std::holds_alternative<Outcome>(parsed)) << "the parse did not end the run";
  // EXPECT_TRUE does not stop the function, so the alternative is tested again. std::get on the
  // wrong one would throw and hide the failure just recorded.
  return std::holds_alternative<Outcome>(parsed) ? std::get<Outcome>(parsed) : Outcome{};
}

// ---- Help and version --------------------------------------------------

TEST(CliHelp, EveryScreenMatchesItsFixture) {
  // The root has two screens, a short one for -h and a long one for --help and for `help` alone.
  // The `help` command has one screen, whichever of its three forms asks for it. A new subcommand
  // needs a row here and its name in the list of the next test.
  const struct {
    std::vector<std::string> args;
    const char* fixture;
  } cases[] = {
      {{"-h"}, "help_root_short.txt"},
      {{"--help"}, "help_root_long.txt"},
      {{"help"}, "help_root_long.txt"},
      {{"help", "help"}, "help_help.txt"},
      {{"help", "--help"}, "help_help.txt"},
      {{"help", "-h"}, "help_help.txt"},
      {{"ui", "-h"}, "help_ui.txt"},
      {{"ports", "-h"}, "help_ports.txt"},
      {{"find", "-h"}, "help_find.txt"},
      {{"kill", "-h"}, "help_kill.txt"},
      {{"containers", "-h"}, "help_containers.txt"},
      {{"logs", "-h"}, "help_logs.txt"},
      {{"restart", "-h"}, "help_restart.txt"},
      {{"wait", "-h"}, "help_wait.txt"},
      {{"metrics", "-h"}, "help_metrics.txt"},
      {{"mcp", "-h"}, "help_mcp.txt"},
      {{"completions", "-h"}, "help_completions.txt"},
  };
  for (const auto& c : cases) {
    // No program path is passed, so the usage line carries the default name, velarion-container.
    // The fixtures have to be written with that name.
    const Outcome exit = exit_of(parse(c.args));
    EXPECT_EQ(exit.status, 0) << joined(c.args);
    // The whole text is compared, so a changed space or line end in the screen fails as much as a
    // changed word.
    EXPECT_EQ(exit.out, read_fixture(c.fixture)) << joined(c.args);
    // Help that was asked for is a success: status 0, text on the output side and nothing on the
    // error side.
    EXPECT_EQ(exit.err, "") << joined(c.args);
  }
}

// The table above covers -h for these subcommands. Here --help and `help <name>` must give the
// same text, so unlike the root a subcommand has no separate long screen.
TEST(CliHelp, SubcommandHelpIsTheSameByEveryRoute) {
  // The loop variable is declared as std::string because the list holds plain C strings. With
  // those, "help_" + name below would be an addition of two pointers and would not compile.
  for (const std::string name : {"ui", "ports", "find", "kill", "containers", "logs", "restart",
                                 "wait", "metrics", "mcp", "completions"}) {
    const std::string expected = read_fixture("help_" + name + ".txt");
    EXPECT_EQ(exit_of(parse({name, "--help"})).out, expected) << name;
    EXPECT_EQ(exit_of(parse({"help", name})).out, expected) << name;
  }
}

TEST(CliHelp, UsageLinesNameTheProgramAsInvoked) {
  const Outcome windows_path = exit_of(parse({"-h"}, "C:\\Tools\\velarion-container.exe"));
  // The line breaks at both ends of the searched text pin the whole line. Without them a line with
  // something left over after [COMMAND] would still be found.
  EXPECT_NE(windows_path.out.find("\nUsage: velarion-container.exe [COMMAND]\n"), std::string::npos)
      << windows_path.out;
  const Outcome unix_path = exit_of(parse({"find", "-h"}, "/opt/vc/bin/vc"));
  // A renamed program is shown by its new name, and the subcommand's own usage follows that name.
  EXPECT_NE(unix_path.out.find("\nUsage: vc find [OPTIONS] <PORT>\n"), std::string::npos)
      << unix_path.out;
  // Separators may be mixed within one path. Cutting at the last backslash alone would leave
  // "y/studio", while the last separator of either kind gives "studio". This run is a usage error,
  // so the line is looked for in err, which shows that errors name the program in the same way as
  // help.
  const Outcome mixed = exit_of(parse({"find"}, "D:/x\\y/studio"));
  EXPECT_NE(mixed.err.find("\nUsage: studio find [OPTIONS] <PORT>\n"), std::string::npos)
      << mixed.err;
}

TEST(CliHelp, VersionPrintsNameAndVersion) {
  // The loop refers to elements of a temporary vector. That holds because the temporary is itself
  // the range of the loop and so lives until the loop ends.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-V"}, {"--version"}}) {
    const Outcome exit = exit_of(parse(args));
    EXPECT_EQ(exit.status, 0) << joined(args);
    // The version is written out here, so a new version number has to be entered in this line too.
    EXPECT_EQ(exit.out, "velarion-container 1.0.0\n") << joined(args);
    EXPECT_EQ(exit.err, "") << joined(args);
  }
}

// A version query takes nothing after it, so that a command line that went
// wrong never passes for one.
TEST(CliHelp, VersionWithMoreArgumentsIsAUsageError) {
  const struct {
    std::vector<std::string> args;
    // The part of the argument that the message names, which is not always the argument as typed.
    // "--port=7000" is named without its value, and the x in the cluster "-Vx" is named as "-x".
    std::string named;
  } cases[] = {
      {{"--version", "extra"}, "extra"},
      {{"-V", "nosuch"}, "nosuch"},
      {{"--version", "--port=7000"}, "--port"},
      {{"-V", "-h"}, "-h"},
      {{"-Vx"}, "-x"},
  };
  for (const auto& c : cases) {
    const Outcome exit = exit_of(parse(c.args));
    EXPECT_EQ(exit.status, 2) << joined(c.args);
    EXPECT_EQ(exit.out, "") << joined(c.args);
    // No subcommand has been read at this point, so the usage line is the root's in each row.
    EXPECT_EQ(exit.err, "error: unexpected argument '" + c.named +
                            "' found\n\nUsage: velarion-container [COMMAND]\n\nFor more "
                            "information, try '--help'.\n")
        << joined(c.args);
  }
}

// Arguments are judged one by one from the left, and the first that asks for help or is wrong
// decides the result. What follows it is not looked at.
TEST(CliHelp, FirstOfHelpOrErrorFromTheLeftWins) {
  EXPECT_EQ(exit_of(parse({"-h", "nosuch"})).out, read_fixture("help_root_short.txt"));
  // "abc" is no port number, but -h has ended the parse before it is reached. With the two
  // swapped, as in the last but one case below, the bad value wins.
  EXPECT_EQ(exit_of(parse({"find", "-h", "abc"})).out, read_fixture("help_find.txt"));
  // The port is missing here, yet help is given. Required arguments can be checked only once the
  // whole line has been read, and -h ends the reading first.
  EXPECT_EQ(exit_of(parse({"find", "-h"})).out, read_fixture("help_find.txt"));
  // The letters of a cluster are also taken from the left: h ends the run before p can ask for its
  // value. In "-xh" below, the unknown x comes first and the result is an error.
  EXPECT_EQ(exit_of(parse({"ui", "-hp", "x"})).out, read_fixture("help_ui.txt"));
  EXPECT_EQ(exit_of(parse({"nosuch", "-h"})).status, 2);
  EXPECT_EQ(exit_of(parse({"find", "abc", "-h"})).status, 2);
  EXPECT_EQ(exit_of(parse({"ui", "-xh"})).status, 2);
}

// ---- Usage errors --------------------------------------------------------

TEST(CliUsageError, HasTheReasonTheUsageLineAndTheHint) {
  // The expected text is written out in full here, blank lines included. The table in the next
  // test puts its expected texts together from parts, so this case shows the layout those parts
  // have to form.
  const Outcome exit = exit_of(parse({"find"}));
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(exit.err,
            "error: the following required arguments were not provided:\n"
            "  <PORT>\n"
            "\n"
            "Usage: velarion-container find [OPTIONS] <PORT>\n"
            "\n"
            "For more information, try '--help'.\n");
}

// The rows also fix where one rule ends and the next begins. An option that needs a value takes
// the next argument even if it looks like an option, so `ui --port --open` is a bad value and not
// a missing one. A known flag given a value is named whole, as in '--open=false', while an unknown
// option is named without it, as in '--x' for "--x=y".
TEST(CliUsageError, EachCaseGivesItsReasonAndStatus2) {
  const struct {
    std::vector<std::string> args;
    // The text between "error: " and the blank line before the usage. It may span lines, as it
    // does where a required argument is missing, and it shows the rejected value unchanged unless
    // that is not valid UTF-8. Each byte of "\xc0\x80" then becomes a U+FFFD of its own, so two
    // are expected.
    std::string reason;
    // The root's [COMMAND] stands until a subcommand is recognised, then that subcommand's usage
    // takes over. `help nosuch` still shows the root's, but `help logs extra` shows the one of
    // `help`.
    std::string usage;  // after "Usage: velarion-container "
  } cases[] = {
      // Options before the subcommand they belong to, and unknown names.
      {{"--port", "7000"}, "unexpected argument '--port' found", "[COMMAND]"},
      {{"--port=7000"}, "unexpected argument '--port' found", "[COMMAND]"},
      {{"-p", "7000"}, "unexpected argument '-p' found", "[COMMAND]"},
      {{"--open", "ui"}, "unexpected argument '--open' found", "[COMMAND]"},
      {{"--help=x"}, "unexpected argument '--help=x' found", "[COMMAND]"},
      {{"nosuch"}, "unrecognized subcommand 'nosuch'", "[COMMAND]"},
      {{"Ports"}, "unrecognized subcommand 'Ports'", "[COMMAND]"},
      {{"help", "nosuch"}, "unrecognized subcommand 'nosuch'", "[COMMAND]"},
      {{"help", "logs", "extra"}, "unexpected argument 'extra' found", "help [COMMAND]"},
      {{"--", "ports"}, "unexpected argument 'ports' found", "[COMMAND]"},
      // ui
      {{"ui", "--open=false"}, "unexpected argument '--open=false' found", "ui [OPTIONS]"},
      {{"ui", "--open", "--open"},
       "the argument '--open' cannot be used multiple times",
       "ui [OPTIONS]"},
      {{"ui", "-p", "1", "--port=2"},
       "the argument '--port <PORT>' cannot be used multiple times",
       "ui [OPTIONS]"},
      {{"ui", "--port"},
       "a value is required for '--port <PORT>' but none was supplied",
       "ui [OPTIONS]"},
      {{"ui", "-p", "70000"},
       "invalid value '70000' for '--port <PORT>': not a port number (0 to 65535)",
       "ui [OPTIONS]"},
      {{"ui", "--port", "--open"},
       "invalid value '--open' for '--port <PORT>': not a port number (0 to 65535)",
       "ui [OPTIONS]"},
      {{"ui", "7000"}, "unexpected argument '7000' found", "ui [OPTIONS]"},
      {{"ui", "-V"}, "unexpected argument '-V' found", "ui [OPTIONS]"},
      // find and kill
      {{"find"},
       "the following required arguments were not provided:\n  <PORT>",
       "find [OPTIONS] <PORT>"},
      {{"kill"},
       "the following required arguments were not provided:\n  <PORT>",
       "kill [OPTIONS] <PORT>"},
      {{"find", "65536"},
       "invalid value '65536' for '<PORT>': not a port number (0 to 65535)",
       "find [OPTIONS] <PORT>"},
      {{"find", "-1"},
       "invalid value '-1' for '<PORT>': not a port number (0 to 65535)",
       "find [OPTIONS] <PORT>"},
      {{"find", "abc"},
       "invalid value 'abc' for '<PORT>': not a port number (0 to 65535)",
       "find [OPTIONS] <PORT>"},
      {{"kill", "++7"},
       "invalid value '++7' for '<PORT>': not a port number (0 to 65535)",
       "kill [OPTIONS] <PORT>"},
      {{"kill", " 7"},
       "invalid value ' 7' for '<PORT>': not a port number (0 to 65535)",
       "kill [OPTIONS] <PORT>"},
      {{"kill", ""},
       "invalid value '' for '<PORT>': not a port number (0 to 65535)",
       "kill [OPTIONS] <PORT>"},
      {{"find", "-"},
       "invalid value '-' for '<PORT>': not a port number (0 to 65535)",
       "find [OPTIONS] <PORT>"},
      {{"find", "80", "81"}, "unexpected argument '81' found", "find [OPTIONS] <PORT>"},
      {{"find", "--x=y"}, "unexpected argument '--x' found", "find [OPTIONS] <PORT>"},
      {{"find", "-x"}, "unexpected argument '-x' found", "find [OPTIONS] <PORT>"},
      // logs and restart
      {{"logs"},
       "the following required arguments were not provided:\n  <ID_OR_NAME>",
       "logs [OPTIONS] <ID_OR_NAME>"},
      {{"logs", "-t", "5"},
       "the following required arguments were not provided:\n  <ID_OR_NAME>",
       "logs [OPTIONS] <ID_OR_NAME>"},
      {{"logs", "web", "-t", "-7"},
       "invalid value '-7' for '--tail <TAIL>': not a count (0 to 18446744073709551615)",
       "logs [OPTIONS] <ID_OR_NAME>"},
      {{"logs", "web", "--tail", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--tail <TAIL>': not a count (0 to "
       "18446744073709551615)",
       "logs [OPTIONS] <ID_OR_NAME>"},
      {{"logs", "web", "--tail=1e3"},
       "invalid value '1e3' for '--tail <TAIL>': not a count (0 to 18446744073709551615)",
       "logs [OPTIONS] <ID_OR_NAME>"},
      {{"logs", "web", "-t", "-h"},
       "invalid value '-h' for '--tail <TAIL>': not a count (0 to 18446744073709551615)",
       "logs [OPTIONS] <ID_OR_NAME>"},
      {{"logs", "web", "-t"},
       "a value is required for '--tail <TAIL>' but none was supplied",
       "logs [OPTIONS] <ID_OR_NAME>"},
      {{"logs", "web", "-t", "1", "-t2"},
       "the argument '--tail <TAIL>' cannot be used multiple times",
       "logs [OPTIONS] <ID_OR_NAME>"},
      {{"logs", "a", "b"}, "unexpected argument 'b' found", "logs [OPTIONS] <ID_OR_NAME>"},
      {{"logs", "--", "a", "b"}, "unexpected argument 'b' found", "logs [OPTIONS] <ID_OR_NAME>"},
      {{"kill", "80", "--json", "--json"},
       "the argument '--json' cannot be used multiple times",
       "kill [OPTIONS] <PORT>"},
      // wait and metrics
      {{"wait"},
       "the following required arguments were not provided:\n  <PORT>...",
       "wait [OPTIONS] <PORT>..."},
      {{"wait", "80", "--timeout", "1.5"},
       "invalid value '1.5' for '--timeout <SECONDS>': not a count (0 to 18446744073709551615)",
       "wait [OPTIONS] <PORT>..."},
      {{"wait", "80", "--free=1"},
       "unexpected argument '--free=1' found",
       "wait [OPTIONS] <PORT>..."},
      {{"wait", "80", "x"},
       "invalid value 'x' for '<PORT>...': not a port number (0 to 65535)",
       "wait [OPTIONS] <PORT>..."},
      {{"wait", "80", "--free", "--http", "/"},
       "the argument '--free' cannot be used with '--http <PATH>'",
       "wait [OPTIONS] <PORT>..."},
      // A path goes into the request line as it is: no spaces, line ends or other bytes.
      {{"wait", "80", "--http", "health"},
       "invalid value 'health' for '--http <PATH>': not a path that begins with / and holds "
       "visible ASCII only (such as /health)",
       "wait [OPTIONS] <PORT>..."},
      {{"wait", "80", "--http", "/ HTTP/1.0\r\nX: y"},
       "invalid value '/ HTTP/1.0\r\nX: y' for '--http <PATH>': not a path that begins with / "
       "and holds visible ASCII only (such as /health)",
       "wait [OPTIONS] <PORT>..."},
      {{"metrics", "-o", ""},
       "invalid value '' for '--output <FILE>': a file name cannot be empty",
       "metrics [OPTIONS]"},
      {{"metrics", "--listen", "9464"},
       "invalid value '9464' for '--listen <ADDRESS:PORT>': not an address and port (such as "
       "127.0.0.1:9464, [::1]:9464, localhost:9464 or :9464)",
       "metrics [OPTIONS]"},
      {{"metrics", "--listen", "local_host:9464"},
       "invalid value 'local_host:9464' for '--listen <ADDRESS:PORT>': not an address and port "
       "(such as 127.0.0.1:9464, [::1]:9464, localhost:9464 or :9464)",
       "metrics [OPTIONS]"},
      {{"metrics", "--listen", "::1:9464"},
       "invalid value '::1:9464' for '--listen <ADDRESS:PORT>': not an address and port (such "
       "as 127.0.0.1:9464, [::1]:9464, localhost:9464 or :9464)",
       "metrics [OPTIONS]"},
      {{"metrics", "--listen", "[localhost]:9464"},
       "invalid value '[localhost]:9464' for '--listen <ADDRESS:PORT>': not an address and port "
       "(such as 127.0.0.1:9464, [::1]:9464, localhost:9464 or :9464)",
       "metrics [OPTIONS]"},
      {{"metrics", "--listen", "127.0.0.1:65536"},
       "invalid value '127.0.0.1:65536' for '--listen <ADDRESS:PORT>': not an address and "
       "port (such as 127.0.0.1:9464, [::1]:9464, localhost:9464 or :9464)",
       "metrics [OPTIONS]"},
      {{"metrics", "-o", "m.prom", "--listen", "127.0.0.1:9464"},
       "the argument '--output <FILE>' cannot be used with '--listen <ADDRESS:PORT>'",
       "metrics [OPTIONS]"},
      {{"metrics", "extra"}, "unexpected argument 'extra' found", "metrics [OPTIONS]"},
      {{"restart"},
       "the following required arguments were not provided:\n  <ID_OR_NAME>",
       "restart [OPTIONS] <ID_OR_NAME>"},
      {{"restart", "-x"}, "unexpected argument '-x' found", "restart [OPTIONS] <ID_OR_NAME>"},
      {{"restart", "--force", "web"},
       "unexpected argument '--force' found",
       "restart [OPTIONS] <ID_OR_NAME>"},
      // Subcommands without arguments.
      {{"ports", "extra"}, "unexpected argument 'extra' found", "ports [OPTIONS]"},
      {{"ports", "--json=yes"}, "unexpected argument '--json=yes' found", "ports [OPTIONS]"},
      {{"containers", "-a"}, "unexpected argument '-a' found", "containers [OPTIONS]"},
      {{"mcp", "--stdio"}, "unexpected argument '--stdio' found", "mcp [OPTIONS]"},
      {{"mcp", "--read-only=yes"}, "unexpected argument '--read-only=yes' found", "mcp [OPTIONS]"},
      // completions: one shell of the four, by its name in lower case.
      {{"completions"},
       "the following required arguments were not provided:\n  <SHELL>",
       "completions <SHELL>"},
      {{"completions", "Bash"},
       "invalid value 'Bash' for '<SHELL>': not one of bash, zsh, fish, powershell",
       "completions <SHELL>"},
      {{"completions", "pwsh"},
       "invalid value 'pwsh' for '<SHELL>': not one of bash, zsh, fish, powershell",
       "completions <SHELL>"},
      {{"completions", "bash", "zsh"}, "unexpected argument 'zsh' found", "completions <SHELL>"},
      // Arguments that are not valid UTF-8 are shown with U+FFFD.
      {{"find", "\xff"},
       "invalid value '\xEF\xBF\xBD' for '<PORT>': not valid UTF-8",
       "find [OPTIONS] <PORT>"},
      {{"restart", "caf\xe9"},
       "invalid value 'caf\xEF\xBF\xBD' for '<ID_OR_NAME>': not valid UTF-8",
       "restart [OPTIONS] <ID_OR_NAME>"},
      {{"logs", "web", "--tail=\xc0\x80"},
       "invalid value '\xEF\xBF\xBD\xEF\xBF\xBD' for '--tail <TAIL>': not valid UTF-8",
       "logs [OPTIONS] <ID_OR_NAME>"},
      {{"p\xf6rts"}, "unrecognized subcommand 'p\xEF\xBF\xBDrts'", "[COMMAND]"},
  };
  for (const auto& c : cases) {
    const Outcome exit = exit_of(parse(c.args));
    EXPECT_EQ(exit.status, 2) << joined(c.args);
    EXPECT_EQ(exit.out, "") << joined(c.args);
    // For {"find", "80", "81"} this gives "error: unexpected argument '81' found", a blank line,
    // "Usage: velarion-container find [OPTIONS] <PORT>", a blank line and the hint. As the whole
    // text is compared, a second reason in the same message would fail the case.
    EXPECT_EQ(exit.err, "error: " + c.reason + "\n\nUsage: velarion-container " + c.usage +
                            "\n\nFor more information, try '--help'.\n")
        << joined(c.args);
  }
}

// ---- Accepted command lines ---------------------------------------------

TEST(CliParse, AcceptedFormsGiveTheirCommands) {
  // Numbers are decimal with an optional plus sign, so "00080" is 80 and "+7" is 7. Options may
  // stand before, between or after the other arguments, and `wait` keeps its ports in the order
  // given, duplicates included. After "--" everything is taken literally: in `restart --json --
  // --json` the first is the option and the second the reference. "-1" and "-" pass as references
  // without it, while "-x" needs it.
  const struct {
    std::vector<std::string> args;
    // Fields left out of the braces take the defaults of the command's type. A changed default
    // therefore changes what the shorter rows expect, while rows that spell a value out, such as
    // port 6060 or tail 50, keep checking it.
    CliCommand expected;
  } cases[] = {
      // No subcommand is `ui` with its defaults; `open` is always true.
      {{}, UiCommand{6060, true}},
      {{"ui"}, UiCommand{6060, true}},
      {{"ui", "--open"}, UiCommand{6060, true}},
      {{"--"}, UiCommand{6060, true}},
      {{"ui", "-p", "7000"}, UiCommand{7000, true}},
      {{"ui", "--port", "7000"}, UiCommand{7000, true}},
      {{"ui", "--port=7000"}, UiCommand{7000, true}},
      {{"ui", "-p7000"}, UiCommand{7000, true}},
      {{"ui", "-p=7000"}, UiCommand{7000, true}},
      {{"ui", "--open", "-p", "0"}, UiCommand{0, true}},
      {{"ui", "-p", "+65535", "--open"}, UiCommand{65535, true}},
      {{"ports"}, PortsCommand{}},
      {{"ports", "--json"}, PortsCommand{true}},
      {{"ports", "-w"}, PortsCommand{false, true}},
      {{"ports", "--json", "--wide"}, PortsCommand{true, true}},
      {{"containers"}, ContainersCommand{}},
      {{"containers", "--json"}, ContainersCommand{true}},
      {{"kill", "--json", "8080"}, KillCommand{8080, true}},
      {{"find", "8080", "--json"}, FindCommand{8080, true}},
      {{"logs", "web", "--json"}, LogsCommand{"web", 50, true}},
      {{"restart", "--json", "--", "--json"}, RestartCommand{"--json", true}},
      // wait: 30 seconds unless given; metrics: printed unless a file or address is given.
      {{"wait", "3000"}, WaitCommand{{3000}, 30, false, std::nullopt, false}},
      {{"wait", "--free", "-t", "0", "3000", "--json"},
       WaitCommand{{3000}, 0, true, std::nullopt, true}},
      {{"wait", "3000", "--timeout=120"}, WaitCommand{{3000}, 120, false, std::nullopt, false}},
      {{"wait", "3000", "5173", "--http", "/health?ready=1", "8080"},
       WaitCommand{{3000, 5173, 8080}, 30, false, "/health?ready=1", false}},
      {{"wait", "--", "3000", "3000"}, WaitCommand{{3000, 3000}, 30, false, std::nullopt, false}},
      {{"metrics"}, MetricsCommand{}},
      {{"metrics", "-o", "/var/lib/textfile/velarion.prom"},
       MetricsCommand{"/var/lib/textfile/velarion.prom", ""}},
      {{"metrics", "--listen", "0.0.0.0:9464"}, MetricsCommand{"", "0.0.0.0:9464"}},
      {{"metrics", "--listen=[::1]:9464"}, MetricsCommand{"", "[::1]:9464"}},
      {{"metrics", "--listen", ":9464"}, MetricsCommand{"", ":9464"}},
      {{"metrics", "--listen", "localhost:9464"}, MetricsCommand{"", "localhost:9464"}},
      {{"metrics", "--listen", "web-1.internal:9464"}, MetricsCommand{"", "web-1.internal:9464"}},
      {{"mcp"}, McpCommand{}},
      {{"mcp", "--read-only"}, McpCommand{true}},
      {{"completions", "bash"}, CompletionsCommand{Shell::bash}},
      {{"completions", "zsh"}, CompletionsCommand{Shell::zsh}},
      {{"completions", "fish"}, CompletionsCommand{Shell::fish}},
      {{"completions", "--", "powershell"}, CompletionsCommand{Shell::powershell}},
      {{"find", "0"}, FindCommand{0}},
      {{"find", "+7"}, FindCommand{7}},
      {{"find", "00080"}, FindCommand{80}},
      {{"find", "65535"}, FindCommand{65535}},
      {{"find", "--", "443"}, FindCommand{443}},
      {{"kill", "8080"}, KillCommand{8080}},
      // logs: tail 50 unless given; 0, "+7" and the largest count are accepted.
      {{"logs", "web"}, LogsCommand{"web", 50}},
      {{"logs", "web", "-t", "0"}, LogsCommand{"web", 0}},
      {{"logs", "-t+7", "web"}, LogsCommand{"web", 7}},
      {{"logs", "--tail=18446744073709551615", "web"}, LogsCommand{"web", 18446744073709551615U}},
      {{"logs", "web", "--tail", "200"}, LogsCommand{"web", 200}},
      {{"logs", "-t", "5", "--", "-h"}, LogsCommand{"-h", 5}},
      {{"logs", "--", "--help"}, LogsCommand{"--help", 50}},
      // References are passed on exactly as given.
      {{"restart", ""}, RestartCommand{""}},
      {{"restart", " web "}, RestartCommand{" web "}},
      {{"restart", "caf\xc3\xa9"}, RestartCommand{"caf\xc3\xa9"}},
      {{"restart", "-"}, RestartCommand{"-"}},
      {{"restart", "-1"}, RestartCommand{"-1"}},
      {{"restart", "--", "-x"}, RestartCommand{"-x"}},
      {{"restart", "--", "--"}, RestartCommand{"--"}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.args);
    // ASSERT_TRUE ends the test at the first rejected row, because std::get<CliCommand> below
    // would throw on it. The message may read the Outcome without a check of its own: it is
    // evaluated only on failure, and then the Outcome is what the variant holds.
    ASSERT_TRUE(std::holds_alternative<CliCommand>(parsed)) << joined(c.args) << "\n"
                                                            << std::get<Outcome>(parsed).err;
    // The comparison yields only true or false, so a failure shows the arguments of the row but
    // not the field that differs.
    EXPECT_TRUE(std::get<CliCommand>(parsed) == c.expected) << joined(c.args);
  }
}

// ---- Arguments from a UTF-16 command line (Windows) -------------------------

TEST(CliArguments, Utf16BecomesUtf8AndUnpairedSurrogatesStayInvalid) {
  EXPECT_EQ(utf8_from_utf16(u"web-1"), "web-1");
  // The units beyond ASCII take more bytes: é (U+00E9) becomes the two bytes c3 a9 and € (U+20AC)
  // the three bytes e2 82 ac.
  EXPECT_EQ(utf8_from_utf16(u"caf\u00e9 \u20ac"), "caf\xc3\xa9 \xe2\x82\xac");
  // This character is two units in UTF-16, 0xD83D and 0xDC33. Together they give 0x10000 + 0x3D *
  // 0x400 + 0x33 = 0x1F433, which is four bytes in UTF-8. The cases below use the same two halves
  // unpaired.
  EXPECT_EQ(utf8_from_utf16(u"\U0001F433"), "\xf0\x9f\x90\xb3");
  EXPECT_EQ(utf8_from_utf16(u""), "");

  const char16_t lone_high[] = {u'a', 0xD83D, u'b'};
  const char16_t lone_low[] = {0xDC33};
  // Both halves of a pair are present but in the wrong order, so they must not be joined into one
  // character.
  const char16_t reversed[] = {0xDC33, 0xD83D};
  // The lone unit 0xD83D is encoded by itself as the three bytes ed a0 bd, a sequence that UTF-8
  // forbids. The expected literal is split because b is a hexadecimal digit and would otherwise be
  // read as part of the escape before it.
  EXPECT_EQ(utf8_from_utf16({lone_high, 3}),
            "a\xed\xa0\xbd"
            "b");
  EXPECT_EQ(utf8_from_utf16({lone_low, 1}), "\xed\xb0\xb3");
  EXPECT_EQ(utf8_from_utf16({reversed, 2}), "\xed\xb0\xb3\xed\xa0\xbd");

  // The reason the conversion leaves such units invalid shows here, where its result goes through
  // the parser. Had it put U+FFFD in their place, the text would be valid UTF-8, and `restart`
  // would pass on a reference that was never typed.
  const Outcome exit = exit_of(parse({"restart", utf8_from_utf16({lone_high, 3})}));
  EXPECT_EQ(exit.status, 2);
  // Only the first line of the message is compared, since the usage and the hint are covered
  // above. The one lone unit shows as three U+FFFD, one for each of its bytes ed, a0 and bd.
  EXPECT_EQ(exit.err.substr(0, exit.err.find('\n')),
            "error: invalid value 'a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "b' for '<ID_OR_NAME>': not valid UTF-8");
}

}  // namespace
}  // namespace studio
