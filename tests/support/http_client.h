// Talking HTTP/1.1 to a server on loopback from tests: one request per
// connection, written as given, and the whole answer read until the server
// closes the connection (at most 60 s without a byte, so a silent server fails
// the test instead of hanging it).
#pragma once

#include <cstdint>
#include <string>

namespace orvane::testing {

struct HttpResponse {
  int status = 0;    // 0 when no connection, or no "HTTP/1.1 NNN " status line came back
  std::string head;  // the status line and headers (all of the answer when it has no blank line)
  std::string body;
};

// Sends `request` byte for byte to 127.0.0.1:`port` and reads the answer.
HttpResponse http_exchange(uint16_t port, const std::string& request);

// POSTs `body` as JSON to `path`, with Host and Content-Length.
HttpResponse http_post(uint16_t port, const std::string& path, const std::string& body);

}  // namespace orvane::testing
