#include "swap.hpp"

#include "crypto.hpp"
#include "file_ops.hpp"
#include "host_inspect/text.hpp"
#include "self_update/update.hpp"

#include <fmt/format.h>

namespace self_update {

bool is_updater_file_name(std::string_view name) {
  return (name.starts_with(".update_new_") || name.starts_with(".update_old_")) &&
         name.ends_with(".tmp") && name.size() > 16;
}

host_inspect::Result<void> swap_executable_file(const std::filesystem::path& executable,
                                                std::string_view bytes) {
  const std::filesystem::path directory = executable.parent_path();
  if (directory.empty() || !executable.has_filename()) {
    return host_inspect::fail("Cannot determine parent directory of current executable");
  }
  remove_stale_updater_files(directory);
  auto staging = create_staging_file(directory, executable);
  if (!staging || !write_staging_file(*staging, bytes, executable)) {
    return host_inspect::fail("Failed to write new binary to staging path");
  }
  const std::filesystem::path backup =
      directory / (file_name_text(executable).value_or("app") + ".old");
  if (!keep_backup(executable, backup)) {
    return host_inspect::fail("Failed to rename currently running executable to .old");
  }
  if (auto placed = place_staging_file(*staging, executable); !placed) {
    restore_backup(executable, backup);
    return host_inspect::fail("Failed to swap new binary into place, rolled back: " +
                              placed.error().message);
  }
  return {};
}

host_inspect::Result<std::filesystem::path> swap_executable(std::string_view bytes,
                                                            std::string_view expected_digest) {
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
  TRY(swap_executable_file(*executable, bytes));
  return *executable;
}

}  // namespace self_update
