// Rules shared by the two local HTTP servers (the app's headless server and
// the engine's viewer server): which requests may reach them at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::loopback_http {

// A Host header that names this machine's loopback: "127.0.0.1", "localhost"
// or "[::1]" (any case for the name), with or without ":<port>". Anything
// else, including an empty value, may be a page of another site that had its
// name pointed at 127.0.0.1 and is refused.
inline bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && !host.ends_with(']')) {
    std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    name = host.substr(0, colon);
  }
  if (name == "127.0.0.1" || name == "[::1]") return true;
  if (name.size() != 9) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "localhost"[i]) return false;
  }
  return true;
}

// The Origin of a page this server itself served: http, a loopback name and
// exactly our port. Browsers send it on WebSocket openings and on POSTs.
inline bool is_own_origin(std::string_view origin, uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (origin == "http://" + std::string(name) + suffix) return true;
  }
  return false;
}

// Compares a secret with a candidate in time that depends only on their
// lengths, so the answer's timing tells nothing about how much matched.
inline bool same_secret(std::string_view secret, std::string_view candidate) {
  if (secret.size() != candidate.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(secret[i]) ^ static_cast<unsigned char>(candidate[i])));
  }
  return diff == 0;
}

}  // namespace orvane::loopback_http
