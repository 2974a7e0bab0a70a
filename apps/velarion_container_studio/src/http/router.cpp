#include "http/router.hpp"

#include "host_inspect/text.hpp"

#include <exception>
#include <string>

namespace studio::http {

namespace {

using host_inspect::equals_ignoring_ascii_case;

// 127.0.0.1:PORT or localhost:PORT (without the port where it is HTTP's own, 80).
bool names_this_server(std::string_view authority, std::uint16_t port) {
  std::string suffix(1, ':');
  suffix += std::to_string(port);
  for (const std::string_view host : {"127.0.0.1", "localhost"}) {
    if (equals_ignoring_ascii_case(authority, std::string(host) + suffix) ||
        (port == 80 && equals_ignoring_ascii_case(authority, host))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// A page of another site can send requests here (and, by DNS rebinding,
// under a name of its own), so the browser's Host and Origin headers must
// name the server itself; clients that send neither (curl, scripts) are served.
std::optional<HttpResponse> refuse_other_host(const HttpRequest& request, std::uint16_t port,
                                              std::string_view name) {
  for (const auto host : header_values(request, "Host")) {
    if (!names_this_server(host, port)) {
      return error_response(k_forbidden,
                            "Forbidden: the Host header does not name this " + std::string(name));
    }
  }
  if (request.method == "POST") {
    for (auto origin : header_values(request, "Origin")) {
      if (!origin.starts_with("http://") || !names_this_server(origin.substr(7), port)) {
        return error_response(
            k_forbidden, "Forbidden: the Origin header does not name this " + std::string(name));
      }
    }
  }
  return std::nullopt;
}

std::optional<HttpResponse> refuse_change(const Access& access, std::string_view name) {
  if (access.read_only) {
    return error_response(k_forbidden, "Forbidden: this " + std::string(name) +
                                           " is read-only (started with --read-only)");
  }
  if (access.refuse_actor) {
    if (auto reason = access.refuse_actor()) {
      return error_response(k_forbidden, std::move(*reason));
    }
  }
  return std::nullopt;
}

HttpResponse thrown_response() {
  try {
    throw;
  } catch (const std::exception& e) {
    return error_response(k_server_error, std::string("Internal error: ") + e.what());
  } catch (...) {
    return error_response(k_server_error, "Internal error: an unknown exception");
  }
}

}  // namespace studio::http
