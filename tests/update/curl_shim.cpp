// A libcurl.so.4 that stands in front of the real one (VC_REAL_LIBCURL, a
// path) for the installation tests, to show how the updater meets a libcurl
// that does not take an option: with VC_CURL_REFUSE=N it refuses option N as
// unknown, and CURLOPT_PROTOCOLS_STR as well, as libcurl before 7.85 does;
// every CURLOPT_PROTOCOLS it is given is appended to the file VC_CURL_LOG.
// Everything else goes to the real library.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace {

void* real(const char* name) {
  static void* library = dlopen(std::getenv("VC_REAL_LIBCURL"), RTLD_NOW | RTLD_LOCAL);
  return library == nullptr ? nullptr : dlsym(library, name);
}

template <typename Function>
Function real_function(const char* name) {
  return reinterpret_cast<Function>(real(name));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return real_function<CURLcode (*)(long)>("curl_global_init")(flags);
}

const char* curl_easy_strerror(CURLcode code) {
  return real_function<const char* (*)(CURLcode)>("curl_easy_strerror")(code);
}

CURL* curl_easy_init() { return real_function<CURL* (*)()>("curl_easy_init")(); }

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  // Every option the updater sets takes one long or one pointer, which are
  // passed alike on x86-64.
  void* value = va_arg(args, void*);
  va_end(args);
  const char* refuse = std::getenv("VC_CURL_REFUSE");
  if (refuse != nullptr && (option == CURLOPT_PROTOCOLS_STR || option == std::atoi(refuse))) {
    return CURLE_UNKNOWN_OPTION;
  }
  if (option == CURLOPT_PROTOCOLS) {
    if (FILE* log = std::fopen(std::getenv("VC_CURL_LOG"), "a")) {
      std::fprintf(log, "CURLOPT_PROTOCOLS %ld\n", reinterpret_cast<long>(value));
      std::fclose(log);
    }
  }
  return real_function<CURLcode (*)(CURL*, CURLoption, ...)>("curl_easy_setopt")(curl, option,
                                                                                 value);
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* value = va_arg(args, void*);
  va_end(args);
  return real_function<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo")(curl, info, value);
}

CURLcode curl_easy_perform(CURL* curl) {
  return real_function<CURLcode (*)(CURL*)>("curl_easy_perform")(curl);
}

void curl_easy_cleanup(CURL* curl) { real_function<void (*)(CURL*)>("curl_easy_cleanup")(curl); }

}  // extern "C"
