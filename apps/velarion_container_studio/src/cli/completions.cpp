#include "cli/completions.hpp"

#include "cli/grammar.hpp"
#include "cli/help.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string_view>
#include <vector>

namespace studio {

namespace {

// What the value of an argument completes to.
enum class Completes { nothing, files, shells, commands };

// One option as every script offers it: its forms ("-p", "--port"), its help
// and what its value completes to (none for a flag).
struct Option {
  char short_name = '\0';
  std::string long_name;
  std::string help;
  bool takes_value = false;
  std::string value_name;
  Completes value = Completes::nothing;
  std::vector<std::string> excludes;  // the forms of options not to be given with it
};

// One command as the scripts see it: the subcommands of the table, then
// `help`, whose argument is a subcommand's name.
struct Command {
  std::string name;
  std::string description;
  std::vector<Option> options;
  Completes positional = Completes::nothing;  // what its first positional completes to
  std::string positional_name;                // empty when it takes none
  std::string positional_help;
};

Completes completes(const ArgSpec& arg) {
  if (arg.kind == ValueKind::shell) {
    return Completes::shells;
  }
  if (arg.value_name == "FILE") {
    return Completes::files;
  }
  return Completes::nothing;
}

std::vector<std::string> forms(char short_name, std::string_view long_name) {
  std::vector<std::string> out;
  if (short_name != '\0') {
    out.push_back(fmt::format("-{}", short_name));
  }
  out.push_back(fmt::format("--{}", long_name));
  return out;
}

std::vector<std::string> forms(const Option& option) {
  return forms(option.short_name, option.long_name);
}

Option help_option() { return Option{'h', "help", "Print help", false, "", {}, {}}; }

std::vector<Command> commands() {
  std::vector<Command> out;
  for (const CommandSpec& entry : subcommands()) {
    Command command{std::string(entry.name), std::string(entry.description), {}, {}, {}, {}};
    for (const ArgSpec& arg : entry.args) {
      if (arg.positional) {
        if (command.positional_name.empty()) {
          command.positional_name = arg.value_name;
          command.positional_help = arg.help;
          command.positional = completes(arg);
        }
        continue;
      }
      Option option{arg.short_name,
                    std::string(arg.long_name),
                    std::string(arg.help),
                    arg.kind != ValueKind::flag,
                    std::string(arg.value_name),
                    completes(arg),
                    {}};
      for (const ArgSpec& other : entry.args) {
        if (!other.positional && other.long_name == arg.conflicts_with) {
          option.excludes = forms(other.short_name, other.long_name);
        }
      }
      command.options.push_back(std::move(option));
    }
    command.options.push_back(help_option());
    out.push_back(std::move(command));
  }
  out.push_back(Command{"help",
                        std::string(help_command_description()),
                        {},
                        Completes::commands,
                        "COMMAND",
                        "The subcommand whose help to print"});
  return out;
}

std::vector<Option> root_options() {
  return {Option{'h', "help", "Print help", false, "", {}, {}},
          Option{'V', "version", "Print version", false, "", {}, {}}};
}

std::string joined(const std::vector<std::string>& words, std::string_view separator = " ") {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) {
      out += separator;
    }
    out += word;
  }
  return out;
}

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const Command& command : commands()) {
    names.push_back(command.name);
  }
  return names;
}

std::vector<std::string> shell_names() {
  return {std::begin(k_shell_names), std::end(k_shell_names)};
}

std::vector<std::string> all_forms(const std::vector<Option>& options) {
  std::vector<std::string> out;
  for (const Option& option : options) {
    for (std::string& form : forms(option)) {
      out.push_back(std::move(form));
    }
  }
  return out;
}

// The words a positional value completes to, for the scripts that list them.
std::vector<std::string> value_words(Completes what) {
  switch (what) {
    case Completes::shells:
      return shell_names();
    case Completes::commands:
      return command_names();
    case Completes::nothing:
    case Completes::files:
      break;
  }
  return {};
}

// Text inside single quotes for each shell.
std::string replaced(std::string_view text, char from, std::string_view to) {
  std::string out;
  for (const char c : text) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

std::string bash_script() {
  std::string cases;
  cases += fmt::format(
      "        \"\")\n            options=\"{}\"\n            values=\"{}\"\n"
      "            ;;\n",
      joined(all_forms(root_options())), joined(command_names()));
  for (const Command& command : commands()) {
    cases += fmt::format("        {})\n", command.name);
    if (!command.options.empty()) {
      cases += fmt::format("            options=\"{}\"\n", joined(all_forms(command.options)));
    }
    if (const auto words = value_words(command.positional); !words.empty()) {
      cases += fmt::format("            values=\"{}\"\n", joined(words));
    }
    std::string value_cases;
    for (const Option& option : command.options) {
      if (!option.takes_value) {
        continue;
      }
      value_cases += fmt::format("                {})\n", joined(forms(option), "|"));
      if (option.value == Completes::files) {
        value_cases +=
            "                    compopt -o filenames 2>/dev/null\n"
            "                    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n";
      } else if (const auto words = value_words(option.value); !words.empty()) {
        value_cases += fmt::format(
            "                    mapfile -t COMPREPLY < <(compgen -W \"{}\" -- \"$cur\")\n",
            joined(words));
      }
      value_cases += "                    return 0\n                    ;;\n";
    }
    if (!value_cases.empty()) {
      cases += fmt::format("            case $prev in\n{}            esac\n", value_cases);
    }
    cases += "            ;;\n";
  }
  cases += "        *)\n            return 0\n            ;;\n";
  return fmt::format(
      "# bash completion for {0}                        -*- shell-script -*-\n"
      "# Written by `{0} completions bash` from the program's own grammar.\n"
      "\n"
      "_velarion_container() {{\n"
      "    local cur=${{COMP_WORDS[COMP_CWORD]}} prev=\"\" command=\"\" options=\"\" values=\"\" "
      "i\n"
      "    ((COMP_CWORD > 0)) && prev=${{COMP_WORDS[COMP_CWORD - 1]}}\n"
      "    COMPREPLY=()\n"
      "    # The subcommand: the first word after the program's that is no option.\n"
      "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "        case ${{COMP_WORDS[i]}} in\n"
      "            -*) ;;\n"
      "            *)\n"
      "                command=${{COMP_WORDS[i]}}\n"
      "                break\n"
      "                ;;\n"
      "        esac\n"
      "    done\n"
      "    case $command in\n"
      "{1}"
      "    esac\n"
      "    if [[ $cur == -* ]]; then\n"
      "        mapfile -t COMPREPLY < <(compgen -W \"$options\" -- \"$cur\")\n"
      "    else\n"
      "        mapfile -t COMPREPLY < <(compgen -W \"$values\" -- \"$cur\")\n"
      "    fi\n"
      "    return 0\n"
      "}}\n"
      "complete -F _velarion_container {0} {0}.exe\n",
      k_command_name, cases);
}

// zsh: a text inside '…' and, within it, inside […] of an option's help or
// a positional's message (where ':' ']' and '\' mean something).
std::string zsh_quoted(std::string_view text) { return replaced(text, '\'', "'\\''"); }
std::string zsh_bracketed(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == ']' || c == '[' || c == ':' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return zsh_quoted(out);
}

std::string zsh_action(Completes what) {
  switch (what) {
    case Completes::files:
      return "_files";
    case Completes::shells:
      return fmt::format("({})", joined(shell_names()));
    case Completes::commands:
      return "_velarion_container_commands";
    case Completes::nothing:
      break;
  }
  return " ";
}

std::string zsh_option(const Option& option) {
  std::vector<std::string> excluded = forms(option);
  for (const std::string& form : option.excludes) {
    excluded.push_back(form);
  }
  const bool exclusive = option.long_name == "help" || option.long_name == "version";
  const std::string exclusion =
      exclusive ? "(- *)" : (excluded.size() > 1 ? fmt::format("({})", joined(excluded)) : "");
  std::vector<std::string> forms;
  if (option.short_name != '\0') {
    forms.push_back(fmt::format("-{}{}", option.short_name, option.takes_value ? "+" : ""));
  }
  forms.push_back(fmt::format("--{}{}", option.long_name, option.takes_value ? "=" : ""));
  std::string value;
  if (option.takes_value) {
    value = fmt::format(":{}:{}", zsh_bracketed(option.value_name), zsh_action(option.value));
  }
  const std::string help = fmt::format("[{}]{}", zsh_bracketed(option.help), value);
  if (forms.size() == 1) {
    return fmt::format("'{}{}{}'", exclusion, forms[0], help);
  }
  return fmt::format("'{}'{{{}}}'{}'", exclusion, joined(forms, ","), help);
}

std::string zsh_script() {
  std::string described;
  for (const Command& command : commands()) {
    described += fmt::format("    '{}:{}'\n", command.name, zsh_quoted(command.description));
  }
  std::string cases;
  for (const Command& command : commands()) {
    std::vector<std::string> forms;
    for (const Option& option : command.options) {
      forms.push_back(zsh_option(option));
    }
    if (!command.positional_name.empty()) {
      const std::string message =
          command.positional_help.empty()
              ? command.positional_name
              : fmt::format("{} -- {}", command.positional_name, command.positional_help);
      forms.push_back(
          fmt::format("'1:{}:{}'", zsh_bracketed(message), zsh_action(command.positional)));
    }
    cases += fmt::format("        {})\n          _arguments \\\n            {}\n          ;;\n",
                         command.name, joined(forms, " \\\n            "));
  }
  std::vector<std::string> root;
  for (const Option& option : root_options()) {
    root.push_back(zsh_option(option));
  }
  return fmt::format(
      "#compdef {0} {0}.exe\n"
      "# zsh completion for {0}, written by `{0} completions zsh` from the\n"
      "# program's own grammar.\n"
      "\n"
      "_velarion_container_commands() {{\n"
      "  local -a commands=(\n"
      "{1}"
      "  )\n"
      "  _describe -t commands '{0} command' commands\n"
      "}}\n"
      "\n"
      "_velarion_container() {{\n"
      "  local curcontext=$curcontext state line ret=1\n"
      "  typeset -A opt_args\n"
      "  _arguments -C \\\n"
      "    {2} \\\n"
      "    '1: :_velarion_container_commands' \\\n"
      "    '*:: :->arguments' && ret=0\n"
      "  if [[ $state == arguments ]]; then\n"
      "      curcontext=${{curcontext%:*:*}}:{0}-$words[1]:\n"
      "      case $words[1] in\n"
      "{3}"
      "      esac && ret=0\n"
      "  fi\n"
      "  return ret\n"
      "}}\n"
      "\n"
      "_velarion_container \"$@\"\n",
      k_command_name, described, joined(root, " \\\n    "), cases);
}

std::string fish_quoted(std::string_view text) {
  return fmt::format("'{}'", replaced(replaced(text, '\\', "\\\\"), '\'', "\\'"));
}

std::string fish_option(std::string_view condition, const Option& option) {
  std::string line = fmt::format("complete -c {} -n {}", k_command_name, fish_quoted(condition));
  if (option.short_name != '\0') {
    line += fmt::format(" -s {}", option.short_name);
  }
  line += fmt::format(" -l {}", option.long_name);
  if (option.takes_value) {
    if (option.value == Completes::files) {
      line += " -r -F";
    } else if (const auto words = value_words(option.value); !words.empty()) {
      line += fmt::format(" -x -a {}", fish_quoted(joined(words)));
    } else {
      line += " -x";
    }
  }
  if (!option.help.empty()) {
    line += fmt::format(" -d {}", fish_quoted(option.help));
  }
  return line + "\n";
}

std::string fish_script() {
  std::string out = fmt::format(
      "# fish completion for {0}, written by `{0} completions fish` from the\n"
      "# program's own grammar.\n"
      "\n"
      "complete -c {0} -f\n",
      k_command_name);
  for (const Option& option : root_options()) {
    out += fish_option("__fish_use_subcommand", option);
  }
  for (const Command& command : commands()) {
    out += fmt::format("complete -c {} -n __fish_use_subcommand -a {} -d {}\n", k_command_name,
                       command.name, fish_quoted(command.description));
  }
  for (const Command& command : commands()) {
    const std::string condition = fmt::format("__fish_seen_subcommand_from {}", command.name);
    for (const Option& option : command.options) {
      out += fish_option(condition, option);
    }
    if (command.positional == Completes::files) {
      out += fmt::format("complete -c {} -n {} -F\n", k_command_name, fish_quoted(condition));
    } else if (const auto words = value_words(command.positional); !words.empty()) {
      out += fmt::format("complete -c {} -n {} -a {}\n", k_command_name, fish_quoted(condition),
                         fish_quoted(joined(words)));
    }
  }
  return out;
}

std::string powershell_quoted(std::string_view text) {
  return fmt::format("'{}'", replaced(text, '\'', "''"));
}

// A PowerShell array of [name, tooltip] pairs; a tooltip is never empty.
std::string powershell_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> items;
  for (const auto& [name, tip] : pairs) {
    items.push_back(fmt::format("@({}, {})", powershell_quoted(name),
                                powershell_quoted(tip.empty() ? name : tip)));
  }
  // One pair alone is kept whole by the unary comma: @(@(a, b)) would be a, b.
  return items.size() == 1 ? fmt::format("@(,{})", items[0])
                           : fmt::format("@({})", joined(items, ", "));
}

std::vector<std::pair<std::string, std::string>> option_pairs(const std::vector<Option>& options) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Option& option : options) {
    for (const std::string& form : forms(option)) {
      pairs.emplace_back(form, option.help);
    }
  }
  return pairs;
}

std::string powershell_script() {
  std::vector<std::pair<std::string, std::string>> command_pairs;
  std::string options =
      fmt::format("        '' = {}\n", powershell_pairs(option_pairs(root_options())));
  std::string values;
  std::string value_options;
  for (const Command& command : commands()) {
    command_pairs.emplace_back(command.name, command.description);
    if (!command.options.empty()) {
      options += fmt::format("        {} = {}\n", powershell_quoted(command.name),
                             powershell_pairs(option_pairs(command.options)));
    }
    std::vector<std::pair<std::string, std::string>> words;
    for (const std::string& word : value_words(command.positional)) {
      words.emplace_back(word, "");
    }
    if (!words.empty()) {
      values += fmt::format("        {} = {}\n", powershell_quoted(command.name),
                            powershell_pairs(words));
    }
    // One table per command: a hash literal may not name a key twice, and
    // PowerShell compares its keys without regard to case.
    std::vector<std::string> takes;
    for (const Option& option : command.options) {
      if (option.takes_value) {
        for (const std::string& form : forms(option)) {
          takes.push_back(fmt::format("{} = {}", powershell_quoted(form),
                                      option.value == Completes::files ? "$true" : "$false"));
        }
      }
    }
    if (!takes.empty()) {
      value_options += fmt::format("        {} = @{{ {} }}\n", powershell_quoted(command.name),
                                   joined(takes, "; "));
    }
  }
  return fmt::format(
      "# PowerShell completion for {0}, written by `{0} completions powershell`\n"
      "# from the program's own grammar. Load it in a session, or from $PROFILE:\n"
      "#     . path\\to\\{0}-completion.ps1\n"
      "\n"
      "Register-ArgumentCompleter -Native -CommandName '{0}', '{0}.exe' -ScriptBlock {{\n"
      "    param($wordToComplete, $commandAst, $cursorPosition)\n"
      "    $commands = {1}\n"
      "    $options = @{{\n"
      "{2}"
      "    }}\n"
      "    $values = @{{\n"
      "{3}"
      "    }}\n"
      "    # Per command, the options whose value follows them: $true where it is a file.\n"
      "    $valueOptions = @{{\n"
      "{4}"
      "    }}\n"
      "    $words = @($commandAst.CommandElements | Select-Object -Skip 1 |\n"
      "        Where-Object {{ $_.Extent.EndOffset -lt $cursorPosition }} |\n"
      "        ForEach-Object {{ $_.ToString() }})\n"
      "    $command = ''\n"
      "    foreach ($word in $words) {{\n"
      "        if (-not $word.StartsWith('-')) {{ $command = $word; break }}\n"
      "    }}\n"
      "    $previous = if ($words.Count -gt 0) {{ $words[-1] }} else {{ '' }}\n"
      "    $takes = $valueOptions[$command]\n"
      "    if ($null -ne $takes -and $takes.ContainsKey($previous)) {{\n"
      "        # A file name is left to PowerShell's own completion; other values have none.\n"
      "        if ($takes[$previous]) {{ return $null }}\n"
      "        return @()\n"
      "    }}\n"
      "    $candidates = if ($wordToComplete.StartsWith('-')) {{ $options[$command] }}\n"
      "        elseif ($command -eq '') {{ $commands }}\n"
      "        else {{ $values[$command] }}\n"
      "    foreach ($candidate in @($candidates)) {{\n"
      "        if ($null -ne $candidate -and $candidate[0] -like \"$wordToComplete*\") {{\n"
      "            [System.Management.Automation.CompletionResult]::new(\n"
      "                $candidate[0], $candidate[0], 'ParameterValue', $candidate[1])\n"
      "        }}\n"
      "    }}\n"
      "}}\n",
      k_command_name, powershell_pairs(command_pairs), options, values, value_options);
}

}  // namespace

std::string completion_script(Shell shell) {
  switch (shell) {
    case Shell::bash:
      return bash_script();
    case Shell::zsh:
      return zsh_script();
    case Shell::fish:
      return fish_script();
    case Shell::powershell:
      return powershell_script();
  }
  return {};
}

}  // namespace studio
