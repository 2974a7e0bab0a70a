// libcurl, loaded at the first download rather than with the program: loading
// it and the thirty-odd libraries it needs would cost every start more than
// the program's own work (bench/README.md, "Start-up with the updater linked
// in"), and most runs of the program never download anything.
#pragma once

#include "host_inspect/error.hpp"

#include <curl/curl.h>

namespace self_update {

// The libcurl functions the download uses, as the loaded library has them.
struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_cleanup) easy_cleanup;
};

// libcurl.so.4, loaded and set up (curl_global_init) on the first call, for
// the rest of the process; the error says why it could not be had.
[[nodiscard]] host_inspect::Result<const CurlLibrary*> load_curl();

}  // namespace self_update
