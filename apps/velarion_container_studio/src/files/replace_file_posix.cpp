#include "files/replace_file.hpp"
#include "host_inspect/unique_fd.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>

namespace studio {

namespace {

// A name for the new file in the folder of `path`: ".NAME.<random>.tmp".
std::string temporary_name(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::random_device random;
  return fmt::format("{}.{}.{:08x}{:08x}.tmp", folder, name, random(), random());
}

}  // namespace

host_inspect::Result<void> replace_file_contents(std::string_view path, std::string_view text) {
  const std::string target(path);
  const auto failed = [&](std::string_view call, int error) {
    return host_inspect::fail(fmt::format("Cannot write {}: `{}` failed: {}", target, call,
                                          host_inspect::system_message(error)));
  };
  std::string temporary;
  host_inspect::UniqueFd file;
  // Another writer's file of the same name is never touched: the name is
  // taken only if it is free, and another is tried.
  for (int attempt = 0; attempt < 8 && !file; ++attempt) {
    temporary = temporary_name(path);
    file.reset(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file && errno != EEXIST) {
      return failed("open", errno);
    }
  }
  if (!file) {
    return failed("open", EEXIST);
  }
  const auto abandon = [&](std::string_view call) {
    const int error = errno;
    file.reset();
    unlink(temporary.c_str());
    return failed(call, error);
  };
  while (!text.empty()) {
    const ssize_t written = write(file.get(), text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return abandon("write");
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (fsync(file.get()) != 0) {
    return abandon("fsync");
  }
  // Closed here, not by the owner: a failed close may mean the text never
  // reached the file.
  if (close(file.release()) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    return failed("close", error);
  }
  if (rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    return failed("rename", error);
  }
  return {};
}

}  // namespace studio
