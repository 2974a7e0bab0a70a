#include "release_marker.hpp"

#include "file_ops.hpp"

#include <cstddef>

namespace self_update {

namespace {

// Written without its ":" so that this program's own copy of the text is no
// marker (its NUL follows at once).
constexpr std::string_view k_tag = "VELARION-VERSION";
constexpr std::size_t k_longest_version = 64;

bool is_version_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '+' || c == '-';
}

// The version of a marker whose tag starts at `at`; empty when what stands
// there is no marker.
std::string_view marker_at(std::string_view bytes, std::size_t at) {
  if (at == 0 || bytes[at - 1] != '\0') {
    return {};
  }
  const std::size_t start = at + k_tag.size() + 1;
  if (start > bytes.size() || bytes[start - 1] != ':') {
    return {};
  }
  std::size_t end = start;
  while (end < bytes.size() && end - start <= k_longest_version && is_version_char(bytes[end])) {
    ++end;
  }
  if (end == start || end - start > k_longest_version || end == bytes.size() ||
      bytes[end] != '\0') {
    return {};
  }
  return bytes.substr(start, end - start);
}

// The longest marker: NUL, the tag, ":", a version and NUL.
constexpr std::size_t k_longest_marker = 1 + k_tag.size() + 1 + k_longest_version + 1;

// The markers whose tag starts at 1 to `last` in `bytes`: how many, and the
// version of the last one.
struct MarkerCount {
  int count = 0;
  std::string found;
};

void count_markers(std::string_view bytes, std::size_t last, MarkerCount& markers) {
  for (std::size_t at = bytes.find(k_tag); at != std::string_view::npos && at <= last;
       at = bytes.find(k_tag, at + 1)) {
    if (const std::string_view version = marker_at(bytes, at); !version.empty()) {
      markers.found = std::string(version);
      ++markers.count;
    }
  }
}

host_inspect::Result<std::string> the_one_marker(const MarkerCount& markers) {
  if (markers.count == 0) {
    return host_inspect::fail("the release carries no version marker");
  }
  if (markers.count > 1) {
    return host_inspect::fail("the release carries more than one version marker");
  }
  return markers.found;
}

}  // namespace

host_inspect::Result<std::string> release_version(std::string_view bytes) {
  MarkerCount markers;
  count_markers(bytes, bytes.size(), markers);
  return the_one_marker(markers);
}

host_inspect::Result<std::string> file_release_version(const std::filesystem::path& path) {
  const ReadOnlyFile file = open_for_reading(path);
  if (!file) {
    return host_inspect::fail("cannot be read");
  }
  // A piece at a time: the file may be as large as a release. The end of
  // each piece, where a marker may begin, is looked at again with the next.
  constexpr std::size_t k_piece = 1 << 20;
  MarkerCount markers;
  std::string window;
  for (;;) {
    const std::size_t kept = window.size();
    window.resize(kept + k_piece);
    window.resize(kept + std::fread(window.data() + kept, 1, k_piece, file.get()));
    if (std::ferror(file.get()) != 0) {
      return host_inspect::fail("cannot be read");
    }
    if (std::feof(file.get()) != 0) {
      count_markers(window, window.size(), markers);
      return the_one_marker(markers);
    }
    if (window.size() <= k_longest_marker) {
      continue;
    }
    const std::size_t last = window.size() - k_longest_marker;
    count_markers(window, last, markers);
    window.erase(0, last);
  }
}

}  // namespace self_update
