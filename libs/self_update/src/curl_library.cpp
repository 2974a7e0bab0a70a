#include "curl_library.hpp"

#include <dlfcn.h>
#include <string>

namespace self_update {

namespace {

constexpr const char* k_library_name = "libcurl.so.4";

std::string load_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

// Resolves `name` into `function`; false when the library lacks it.
template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

host_inspect::Result<CurlLibrary> open_curl() {
  const std::string prefix = "Cannot load libcurl for the update download: ";
  // Never closed: the library stays for the rest of the process.
  void* library = dlopen(k_library_name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return host_inspect::fail(prefix + load_error());
  }
  CurlLibrary curl{};
  if (!resolve(library, "curl_global_init", curl.global_init) ||
      !resolve(library, "curl_easy_strerror", curl.easy_strerror) ||
      !resolve(library, "curl_easy_init", curl.easy_init) ||
      !resolve(library, "curl_easy_setopt", curl.easy_setopt) ||
      !resolve(library, "curl_easy_getinfo", curl.easy_getinfo) ||
      !resolve(library, "curl_easy_perform", curl.easy_perform) ||
      !resolve(library, "curl_easy_cleanup", curl.easy_cleanup)) {
    return host_inspect::fail(prefix + load_error());
  }
  if (const CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return host_inspect::fail(std::string("libcurl could not be set up: ") +
                              curl.easy_strerror(code));
  }
  return curl;
}

}  // namespace

host_inspect::Result<const CurlLibrary*> load_curl() {
  // One attempt per process, also when it fails; the first caller loads it
  // while any others wait.
  static const host_inspect::Result<CurlLibrary> curl = open_curl();
  if (!curl) {
    return tl::unexpected(curl.error());
  }
  return &*curl;
}

}  // namespace self_update
