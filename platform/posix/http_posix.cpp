// Plain http GET over the platform's sockets, to an IPv4 address only: the
// tests' stand-in repositories on loopback. https is Windows' (WinHTTP).
#include <charconv>
#include <optional>

#include "platform/http.h"
#include "platform/net.h"

namespace orvane::platform {

namespace {

// Bounds what a server can make us buffer before the blank line that ends the head.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr uint32_t kConnectMillis = 15000;
constexpr uint32_t kReadMillis = 30000;

// Changes ASCII letters only and ignores the locale, which suits header names.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Expects `name` in lower case, since it is searched for in a lowered copy of the head. A missing
// header and a malformed number both give nullopt.
std::optional<uint64_t> header_number(const std::string& head, const std::string& name) {
  const std::string h = lower(head);
  const auto at = h.find("\r\n" + name + ":");
  if (at == std::string::npos) return std::nullopt;
  // Skips the two line-break characters, the name and the colon, hence the 3.
  auto p = at + name.size() + 3;
  while (p < h.size() && h[p] == ' ') ++p;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(h.data() + p, h.data() + h.size(), value);
  // The digits must run up to the line's end, so "12x" is refused instead of being read as 12.
  if (ec != std::errc() || (end != h.data() + h.size() && *end != '\r')) return std::nullopt;
  return value;
}

}  // namespace

Status http_get(const std::string& url, const HttpSink& on_data) {
  if (url.starts_with("https://")) {
    return fail("this build fetches only plain http addresses (https is for the Windows build)");
  }
  if (!url.starts_with("http://")) return fail("not an http address: " + url);
  const std::string rest = url.substr(7);
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = authority;
  uint16_t port = 80;
  if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    unsigned value = 0;
    const std::string digits = authority.substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Parsing into an unsigned lets 70000 be seen and refused here, before the cast to 16 bits
    // could wrap it to 4464.
    if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) {
      return fail("the address has a bad port: " + url);
    }
    port = static_cast<uint16_t>(value);
  }
  auto connected = connect_ipv4(host, port, kConnectMillis);
  if (!connected) return fail("could not connect to " + authority + ": " + connected.error());
  Socket socket = std::move(*connected);
  // Without its time limits a silent server would hold the download forever.
  Status limited = set_read_timeout(socket, kReadMillis);
  if (limited) limited = set_write_timeout(socket, kReadMillis);
  if (!limited) return fail("could not set the time limits of the connection to " + authority + ": " + limited.error());
  // "Connection: close" makes the server end the connection after its answer, which is how a body
  // without a stated length is known to be complete.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
  if (Status sent = write_all(socket, request.data(), request.size()); !sent) {
    return fail("could not send the request to " + authority + ": " + sent.error());
  }

  std::string buffer;
  char chunk[16384];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    auto n = read_some(socket, chunk, sizeof chunk);
    if (!n) return fail("the connection to " + authority + " failed: " + n.error());
    if (*n == 0) return fail("the server closed the connection without an answer");
    buffer.append(chunk, *n);
    // The search covers the whole buffer, because the blank line may be split between two reads.
    head_end = buffer.find("\r\n\r\n");
    if (head_end == std::string::npos && buffer.size() > kMaxHead) return fail("the server's answer has an over-long head");
  }
  // Keeps the line break after the last header, so every header line ends in one. The first bytes
  // of the body may already follow in the buffer.
  const std::string head = buffer.substr(0, head_end + 2);
  // The status sits at a fixed place: in "HTTP/1.1 200 OK" the code is characters 9 to 11, so at
  // least 12 are needed.
  if (!head.starts_with("HTTP/1.") || head.size() < 12) return fail("the server's answer is not HTTP");
  const std::string status = head.substr(9, 3);
  if (status != "200") return fail("the server answered " + head.substr(9, head.find('\r') - 9));
  // A chunked body has size lines mixed into its data, which would otherwise reach the sink as
  // content.
  if (lower(head).find("\r\ntransfer-encoding:") != std::string::npos) {
    return fail("the server's answer uses a transfer encoding this build does not read");
  }
  const std::optional<uint64_t> length = header_number(head, "content-length");
  // The sink sees a total of 0 when the length is not known.
  const uint64_t total = length.value_or(0);

  // The 4 is the blank-line marker. With 500 bytes buffered and head_end at 200, 296 bytes of body
  // have already arrived.
  uint64_t received = buffer.size() - head_end - 4;
  if (received > 0 && !on_data(std::string_view(buffer).substr(head_end + 4), total)) return fail("stopped");
  for (;;) {
    if (length && received >= *length) break;
    auto n = read_some(socket, chunk, sizeof chunk);
    if (!n) return fail("the connection failed after " + std::to_string(received) + " bytes: " + n.error());
    // The end of the stream is normal when no length was given; with a length, the check after the
    // loop decides.
    if (*n == 0) break;
    received += *n;
    if (!on_data(std::string_view(chunk, *n), total)) return fail("stopped");
  }
  if (length && received < *length) {
    return fail("the connection was cut after " + std::to_string(received) + " of " + std::to_string(*length) + " bytes");
  }
  return {};
}

}  // namespace orvane::platform
