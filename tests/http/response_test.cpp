// The reply on the wire: the status line, the fixed headers in their order
// and the body.
#include "http/response.hpp"

#include <gtest/gtest.h>

namespace studio::http {
namespace {

TEST(SerializeResponse, StatusLineTheSixHeadersInOrderAndTheBody) {
  const HttpResponse response{"404 Not Found", "application/json",
                              R"({"error":"Port 0 is not bound \u00e9 é"})"};
  EXPECT_EQ(serialize_response(response, 7000),
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 41\r\n"
            "Access-Control-Allow-Origin: http://localhost:7000\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
            "Connection: close\r\n"
            "X-Frame-Options: DENY\r\n"
            "Content-Security-Policy: frame-ancestors 'none'\r\n"
            "\r\n" +
                response.body);
}

}  // namespace
}  // namespace studio::http
