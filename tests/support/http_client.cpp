/*
 * Sends a raw request over a loopback socket and splits what comes back into status, head and
 * body. http_post only builds the request text and hands it to http_exchange, which does all the
 * socket work and calls status_of once the answer is complete. Failures are not thrown: they show
 * as status 0.
 */
#include "tests/support/http_client.h"

#include "platform/net.h"

namespace orvane::testing {

namespace {

// The code of an answer that starts with "HTTP/1.1 NNN ", else 0.
int status_of(const std::string& answer) {
  const std::string version = "HTTP/1.1 ";
  const std::size_t at = version.size();
  // With the prefix 9 bytes long, the digits sit at 9 to 11 and the space at 12, so the size check
  // must come before answer[12] is read.
  if (answer.compare(0, at, version) != 0 || answer.size() < at + 4 || answer[at + 3] != ' ') return 0;
  int status = 0;
  for (std::size_t i = at; i < at + 3; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return 0;
    status = status * 10 + (answer[i] - '0');
  }
  return status;
}

}  // namespace

HttpResponse http_exchange(uint16_t port, const std::string& request) {
  HttpResponse r;
  auto socket = platform::connect_loopback(port);
  if (!socket || !platform::write_all(*socket, request.data(), request.size())) return r;
  (void)platform::set_read_timeout(*socket, 60'000);
  std::string answer;
  char buf[4096];
  for (;;) {
    auto n = platform::read_some(*socket, buf, sizeof buf);
    // Close, error and timeout all end the loop alike; whatever arrived before is still parsed.
    if (!n || *n == 0) break;
    answer.append(buf, *n);
  }
  r.status = status_of(answer);
  auto split = answer.find("\r\n\r\n");
  if (split != std::string::npos) r.body = answer.substr(split + 4);
  // Without a blank line `split` is npos, so substr takes the whole answer and the body stays
  // empty.
  r.head = answer.substr(0, split);
  return r;
}

HttpResponse http_post(uint16_t port, const std::string& path, const std::string& body) {
  return http_exchange(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace orvane::testing
