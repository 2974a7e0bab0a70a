// Stands in for a command-line tool, as a copy under that tool's name: records
// its arguments as "<arg><arg>…" (one call per line) in NAME.calls beside
// itself, prints NAME.out and NAME.err and exits with NAME.code. NAME.mode,
// when present, adds one behaviour (see StandInTools::set_mode). Needs no PATH:
// it runs with PATH set to its own directory.
#include "stand_in_tool.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_out(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) {
      return false;
    }
  }
  return true;
}

// `taskkill /F /PID n`, with the real tool's texts and exit codes.
int act_as_taskkill(const std::vector<std::string>& args) {
  std::string pid_text;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (equals_ignoring_case(args[i], "/PID")) {
      pid_text = args[i + 1];
    }
  }
  std::uint32_t pid = 0;
  try {
    pid = static_cast<std::uint32_t>(std::stoul(pid_text));
  } catch (const std::exception&) {
    write_out(stderr, "ERROR: Invalid syntax.\r\n");
    return 1;
  }
  if (!stand_in::terminate_pid(pid)) {
    write_out(stderr, "ERROR: The process \"" + pid_text + "\" not found.\r\n");
    return 128;
  }
  write_out(stdout, "SUCCESS: The process with PID " + pid_text + " has been terminated.\r\n");
  return 0;
}

// `netstat -ano` text without the rows whose PID (the last field) names no
// running process, as the real tool stops listing a socket once its process
// has ended.
std::string without_rows_of_ended_processes(const std::string& text) {
  std::string kept;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string proto;
    std::string field;
    std::string last;
    fields >> proto;
    while (fields >> field) {
      last = field;
    }
    std::uint32_t pid = 0;
    const bool row = equals_ignoring_case(proto, "TCP") && !last.empty() &&
                     last.find_first_not_of("0123456789") == std::string::npos;
    if (row) {
      pid = static_cast<std::uint32_t>(std::stoul(last));
    }
    if (!row || pid == 0 || stand_in::pid_running(pid)) {
      kept += line + "\n";
    }
  }
  return kept;
}

}  // namespace

int main(int argc, char** argv) {
  stand_in::use_binary_streams();
  const fs::path self = stand_in::own_path();
  const fs::path base = self.parent_path() / self.stem();
  const auto file = [&](const char* suffix) {
    fs::path path = base;
    path += suffix;
    return path;
  };
  const std::vector<std::string> args = stand_in::arguments(argc, argv);

  std::string call;
  for (const auto& arg : args) {
    call += "<" + arg + ">";
  }
  stand_in::append_to_file(file(".calls"), call + "\n");

  const std::string mode = read_file(file(".mode"));
  if (mode == "taskkill") {
    return act_as_taskkill(args);
  }
  if (mode == "leave") {
    // Leaves the stand-in "straggler" beside it running, once it has
    // recorded its call, and answers as ever.
    fs::path straggler = self.parent_path() / "straggler";
    straggler += self.extension();
    fs::path called = self.parent_path() / "straggler.calls";
    if (stand_in::start_and_leave(straggler)) {
      for (int i = 0; i < 1000 && !fs::exists(called); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  if (mode == "wait") {
    // Until the test lets it go (at most a minute).
    for (int i = 0; i < 6000 && !fs::exists(file(".release")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still alive to answer: a test can tell it was not ended while it waited.
    stand_in::append_to_file(file(".answered"), call + "\n");
  }
  // Half the output, all the errors, then the rest: a reader that drains one
  // stream before the other cannot take more than a pipe holds.
  std::string out = read_file(file(".out"));
  if (mode == "live") {
    out = without_rows_of_ended_processes(out);
  }
  write_out(stdout, std::string_view(out).substr(0, out.size() / 2));
  write_out(stderr, read_file(file(".err")));
  write_out(stdout, std::string_view(out).substr(out.size() / 2));
  if (mode == "stdin") {
    std::ostringstream in;
    in << std::cin.rdbuf();
    write_out(stdout, in.str());
  } else if (mode == "handles") {
    for (const auto& arg : args) {
      const bool open = stand_in::handle_is_open(std::stoull(arg));
      write_out(stdout, arg + (open ? " open\n" : " closed\n"));
    }
  }
  std::istringstream code_text(read_file(file(".code")));
  unsigned long code = 0;
  code_text >> code;
  // The low 32 bits are the exit code on Windows, the low 8 on POSIX.
  return static_cast<int>(code);
}
