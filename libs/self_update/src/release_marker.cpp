#include "release_marker.hpp"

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

}  // namespace

host_inspect::Result<std::string> release_version(std::string_view bytes) {
  std::string_view found;
  int count = 0;
  for (std::size_t at = bytes.find(k_tag); at != std::string_view::npos;
       at = bytes.find(k_tag, at + 1)) {
    if (const std::string_view version = marker_at(bytes, at); !version.empty()) {
      found = version;
      ++count;
    }
  }
  if (count == 0) {
    return host_inspect::fail("the release carries no version marker");
  }
  if (count > 1) {
    return host_inspect::fail("the release carries more than one version marker");
  }
  return std::string(found);
}

}  // namespace self_update
