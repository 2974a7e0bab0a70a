// The completion scripts and the manual page, both written from the
// grammar's table: the bash script run in a real bash offers what the parser
// takes, and the page carries every text of the help screens.
#include "cli/completions.hpp"
#include "cli/grammar.hpp"
#include "cli/help.hpp"
#include "cli/manual.hpp"
#include "files.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace studio {
namespace {

// What the bash script offers for `line`, typed up to its end (a line that
// ends in a space completes an empty word), sorted; run in `cwd`.
std::vector<std::string> bash_offers(const std::string& line,
                                     const std::filesystem::path& cwd = {}) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : line) {
    if (c == ' ') {
      words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  words.push_back(word);
  std::string array;
  for (const auto& w : words) {
    array += " '" + w + "'";
  }
  const std::string script = completion_script(Shell::bash) + "COMP_WORDS=(" + array +
                             ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
                             "\n_velarion_container\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  test_support::RunOptions options;
  options.stdin_text = script;
  options.cwd = cwd;
  const auto run = test_support::run_program("/bin/bash", {"-s"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> offered;
  for (const auto& l : test_support::lines_of(run.out)) {
    if (!l.empty()) {
      offered.push_back(l);
    }
  }
  std::sort(offered.begin(), offered.end());
  return offered;
}

std::vector<std::string> sorted(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  return words;
}

TEST(Completions, BashOffersWhatTheParserTakes) {
  const auto folder = test_support::make_temp_dir("vc-completions-");
  test_support::write_file(folder / "ports.prom", "");
  const struct {
    std::string line;
    std::vector<std::string> offered;
  } cases[] = {
      {"velarion-container ",
       {"ui", "ports", "find", "kill", "containers", "logs", "restart", "wait", "metrics", "mcp",
        "completions", "help"}},
      {"velarion-container co", {"completions", "containers"}},
      {"velarion-container -", {"-h", "--help", "-V", "--version"}},
      {"velarion-container ui --", {"--port", "--open", "--read-only", "--help"}},
      {"velarion-container ui -p ", {}},
      {"velarion-container logs web -t 5 --", {"--tail", "--follow", "--json", "--help"}},
      {"velarion-container completions ", {"bash", "zsh", "fish", "powershell"}},
      {"velarion-container completions p", {"powershell"}},
      {"velarion-container help lo", {"logs"}},
      {"velarion-container metrics -o ", {"ports.prom"}},
      {"velarion-container metrics --listen ", {}},
      {"velarion-container nosuch ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bash_offers(c.line, folder), sorted(c.offered)) << c.line;
  }
  std::filesystem::remove_all(folder);
}

TEST(Completions, EveryScriptNamesEveryCommandAndOption) {
  for (const Shell shell : {Shell::bash, Shell::zsh, Shell::fish, Shell::powershell}) {
    const std::string script = completion_script(shell);
    for (const CommandSpec& command : subcommands()) {
      EXPECT_NE(script.find(std::string(command.name)), std::string::npos) << command.name;
      for (const ArgSpec& arg : command.args) {
        if (!arg.positional) {
          EXPECT_NE(script.find(std::string(arg.long_name)), std::string::npos)
              << command.name << " --" << arg.long_name << " in\n"
              << script;
        }
      }
    }
  }
  // Every long option of every subcommand is offered by bash after its name.
  for (const CommandSpec& command : subcommands()) {
    const auto offered = bash_offers("velarion-container " + std::string(command.name) + " --");
    for (const ArgSpec& arg : command.args) {
      if (!arg.positional) {
        const std::string form = "--" + std::string(arg.long_name);
        EXPECT_NE(std::find(offered.begin(), offered.end(), form), offered.end())
            << command.name << " " << form;
      }
    }
  }
}

// PowerShell refuses a whole script whose hash literal names one key twice,
// comparing keys without regard to case.
TEST(Completions, NoPowerShellTableNamesAKeyTwice) {
  const std::string script = completion_script(Shell::powershell);
  const auto keys_of = [](std::string_view text) {
    std::vector<std::string> keys;
    for (auto at = text.find("'"); at != std::string_view::npos; at = text.find("'", at)) {
      const auto end = text.find("'", at + 1);
      if (end == std::string_view::npos) {
        break;
      }
      if (text.substr(end + 1, 3) == " = ") {
        std::string key(text.substr(at + 1, end - at - 1));
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        keys.push_back(key);
      }
      at = end + 1;
    }
    return keys;
  };
  std::vector<std::string> block;  // the keys of the multi-line table being read
  std::size_t tables = 0;
  for (const auto& line : test_support::lines_of(script)) {
    if (line.ends_with("= @{")) {
      block.clear();
      ++tables;
      continue;
    }
    if (line == "    }") {
      auto sorted_keys = sorted(block);
      EXPECT_EQ(std::adjacent_find(sorted_keys.begin(), sorted_keys.end()), sorted_keys.end())
          << "a key twice in a table of\n"
          << script;
      continue;
    }
    // A line of a table: its key, and the keys of a table on that line.
    auto keys = keys_of(line);
    if (!keys.empty()) {
      block.push_back(keys.front());
      keys.erase(keys.begin());
      auto inline_keys = sorted(keys);
      EXPECT_EQ(std::adjacent_find(inline_keys.begin(), inline_keys.end()), inline_keys.end())
          << line;
    }
  }
  EXPECT_EQ(tables, 3U) << script;
}

// The page's text with roff's escapes and font changes taken out.
std::string page_text(std::string page) {
  const std::pair<std::string, std::string> escapes[] = {{"\\fB", ""}, {"\\fI", ""}, {"\\fR", ""},
                                                         {"\\&", ""},  {"\\-", "-"}, {"\\e", "\\"}};
  for (const auto& [from, to] : escapes) {
    for (auto at = page.find(from); at != std::string::npos; at = page.find(from, at + to.size())) {
      page.replace(at, from.size(), to);
    }
  }
  return page;
}

TEST(Manual, CarriesEveryTextOfTheHelpScreens) {
  const std::string page = page_text(manual_page("2027-01-01"));
  EXPECT_EQ(page.rfind(".\\\"", 0), 0U);
  EXPECT_NE(page.find(".TH VELARION-CONTAINER 1 \"2027-01-01\" \"velarion-container " +
                      std::string(version_number()) + "\""),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(std::string(root_description(false))), std::string::npos);
  EXPECT_NE(page.find(std::string(root_description(true))), std::string::npos);
  for (const CommandSpec& command : subcommands()) {
    const std::string usage = command_usage(k_command_name, command);
    EXPECT_NE(page.find(".SS \"" + usage.substr(7) + "\"\n" + std::string(command.description)),
              std::string::npos)
        << usage;
    for (const ArgSpec& arg : command.args) {
      if (!arg.help.empty()) {
        EXPECT_NE(page.find(std::string(arg.help)), std::string::npos) << arg.help;
      }
      if (!arg.default_value.empty()) {
        EXPECT_NE(page.find("[default: " + std::string(arg.default_value) + "]"), std::string::npos)
            << command.name << " " << arg.long_name;
      }
      if (!arg.positional) {
        EXPECT_NE(page.find("--" + std::string(arg.long_name)), std::string::npos);
      }
    }
  }
}

TEST(Manual, NoLineStartsWithAControlCharacterOfItsText) {
  // Every line is a request (.XX), a comment, or text that roff shows as it is.
  const std::string page = manual_page("2027-01-01");
  for (const auto& line : test_support::lines_of(page)) {
    if (line.empty()) {
      continue;
    }
    if (line[0] == '.') {
      const std::string request = line.substr(0, line.find(' '));
      EXPECT_TRUE(request == ".TH" || request == ".SH" || request == ".SS" || request == ".TP" ||
                  request == ".PP" || request == ".br" || line.rfind(".\\\"", 0) == 0)
          << line;
    }
    EXPECT_NE(line[0], '\'') << line;
  }
}

}  // namespace
}  // namespace studio
