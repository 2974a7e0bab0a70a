#include "swap.hpp"

#include "crypto.hpp"
#include "file_ops.hpp"
#include "host_inspect/text.hpp"
#include "release_marker.hpp"
#include "self_update/update.hpp"
#include "version.hpp"

#include <fmt/format.h>

namespace self_update {

namespace {

bool is_hex_name_part(std::string_view text) {
  return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool has_form(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() == prefix.size() + 16 + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix) && is_hex_name_part(name.substr(prefix.size(), 16));
}

}  // namespace

bool is_updater_file_name(std::string_view name) {
  return has_form(name, ".update_new_", ".tmp") || has_form(name, ".update_new_", ".rec") ||
         has_form(name, ".update_old_", ".tmp");
}

std::string swap_record_text(const SwapRecord& record) {
  return fmt::format(
      "velarion-container update record\nexecutable {}\nversion {}\nsha256 {}\nsize {}\n",
      record.executable_name, record.version, record.sha256, record.size);
}

std::optional<SwapRecord> parse_swap_record(std::string_view text) {
  const auto lines = host_inspect::split_lines(text);
  if (lines.size() != 5 || lines[0] != "velarion-container update record") {
    return std::nullopt;
  }
  const auto value = [&](std::size_t line, std::string_view key) -> std::optional<std::string> {
    const std::string_view text_line = lines[line];
    if (!text_line.starts_with(key) || text_line.size() <= key.size() ||
        text_line[key.size()] != ' ') {
      return std::nullopt;
    }
    return std::string(text_line.substr(key.size() + 1));
  };
  SwapRecord record;
  const auto name = value(1, "executable");
  const auto version = value(2, "version");
  const auto sha256 = value(3, "sha256");
  const auto size = value(4, "size");
  if (!name || !version || !sha256 || !size || sha256->size() != 64 ||
      sha256->find_first_not_of("0123456789abcdef") != std::string::npos || name->empty() ||
      *name == "." || *name == ".." || name->find_first_of("/\\:") != std::string::npos) {
    return std::nullopt;
  }
  const auto bytes = host_inspect::parse_unsigned<std::uint64_t>(*size);
  if (!bytes) {
    return std::nullopt;
  }
  record.executable_name = *name;
  record.version = *version;
  record.sha256 = *sha256;
  record.size = *bytes;
  return record;
}

host_inspect::Result<void> swap_executable_file(const std::filesystem::path& executable,
                                                std::string_view bytes, std::string_view version,
                                                std::string_view sha256) {
  const std::filesystem::path directory = executable.parent_path();
  if (directory.empty() || !executable.has_filename()) {
    return host_inspect::fail("Cannot determine parent directory of current executable");
  }
  remove_stale_updater_files(directory);
  // From here to the end another installation into this folder waits, so
  // that the file checked below is the one replaced.
  const FolderLockPtr lock = lock_folder(directory);
  if (const auto in_place = file_release_version(executable);
      in_place && !is_newer_version(version, *in_place)) {
    return host_inspect::fail(not_newer_than_in_place(version, *in_place, executable));
  }
  const auto staging_failed = [](const host_inspect::Error& error) {
    return host_inspect::fail("Failed to write new binary to staging path: " + error.message);
  };
  auto staging = create_staging_file(directory, executable);
  if (!staging) {
    return staging_failed(staging.error());
  }
  if (auto written = write_staging_file(*staging, bytes, executable); !written) {
    return staging_failed(written.error());
  }
  const std::string name = file_name_text(executable).value_or("app");
  if (auto recorded = record_staging_file(
          *staging, SwapRecord{name, std::string(version), std::string(sha256), bytes.size()});
      !recorded) {
    return staging_failed(recorded.error());
  }
  const std::filesystem::path backup = directory / (name + ".old");
  if (auto kept = keep_backup(executable, backup); !kept) {
    return host_inspect::fail("Failed to rename currently running executable to .old: " +
                              kept.error().message);
  }
  if (auto placed = place_staging_file(*staging, executable); !placed) {
    restore_backup(executable, backup);
    return host_inspect::fail("Failed to swap new binary into place, rolled back: " +
                              placed.error().message);
  }
  return {};
}

std::string not_newer_than_in_place(std::string_view version, std::string_view in_place,
                                    const std::filesystem::path& executable) {
  return fmt::format("Available version '{}' is not newer than '{}', the version of {}", version,
                     in_place, path_text(executable));
}

host_inspect::Result<std::filesystem::path> swap_executable(std::string_view bytes,
                                                            std::string_view expected_digest,
                                                            std::string_view version) {
  const std::string computed = sha256_hex(bytes);
  if (!host_inspect::equals_ignoring_ascii_case(computed, expected_digest)) {
    return host_inspect::fail(
        fmt::format("Binary swap aborted: SHA-256 digest mismatch. Expected: {}, Got: {}",
                    expected_digest, computed));
  }
  auto executable = running_executable_path();
  if (!executable) {
    return host_inspect::fail("Failed to resolve current running executable path");
  }
  TRY(swap_executable_file(*executable, bytes, version, computed));
  return *executable;
}

}  // namespace self_update
